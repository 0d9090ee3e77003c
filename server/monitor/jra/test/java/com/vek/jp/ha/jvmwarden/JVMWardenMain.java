package com.vek.jp.ha.jvmwarden;

public class JVMWardenMain {
    public native String[] getCommonSetting();
    public native String[][] getMonitorSetting();
}
