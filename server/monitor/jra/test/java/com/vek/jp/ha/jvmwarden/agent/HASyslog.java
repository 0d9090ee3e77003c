package com.vek.jp.ha.jvmwarden.agent;

public class HASyslog {
    public native void _hasyslog(String format, String arg);
}
