package com.vek.jp.ha.jvmwarden.agent;

public class JVMAgent {
    public static int installs = 0;

    public static native int loadAgent();

    // Run by the agent once the virtual machine is ready.
    public static void install() {
        installs++;
        System.out.println("install " + installs);
    }
}
