package com.vek.jp.ha.jvmwarden.lbadmin;

public class LbAdminMain {
    public native String[] getLBSetting();
    public native String[][] getLBWeightSetting();
}
