package com.vek.jp.ha.jvmwarden.logger;

public class AlertHandler {
    public native int WriteAlertLog(int id, String first, String second);
}
