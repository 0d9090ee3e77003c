package com.vek.jp.ha.jvmwarden.mbean;

import java.util.ArrayList;
import java.util.List;

public class ObjectList {
    public static final List<String> appended = new ArrayList<>();

    public native int _getObjectList();

    public static void append(String signature, int count, int bytes) {
        appended.add(signature + " " + count + " " + bytes);
    }
}
