package com.vek.jp.ha.jvmwarden.logger;

public class MoxLogWriter {
    public native int WriteMoxLog(int code, String name, String cause);
}
