package com.vek.jp.ha.jvmwarden;

import com.vek.jp.ha.jvmwarden.agent.HASyslog;
import com.vek.jp.ha.jvmwarden.agent.JVMAgent;
import com.vek.jp.ha.jvmwarden.lbadmin.LbAdminMain;
import com.vek.jp.ha.jvmwarden.logger.AlertHandler;
import com.vek.jp.ha.jvmwarden.logger.MoxLogWriter;
import com.vek.jp.ha.jvmwarden.mbean.ObjectList;

// Test driver of the native libraries: LIBDIR COMMAND ARGS...; prints what each call
// returned, one item a line.
public class Harness {
    // Loaded by the census, never instantiated.
    static class Never {
    }

    static void print(String tag, String[] lines) {
        if (lines == null) {
            System.out.println(tag + " null");
            return;
        }
        System.out.println(tag + " " + lines.length);
        for (String l : lines) System.out.println("  " + l);
    }

    static void print(String tag, String[][] arrays) {
        if (arrays == null) {
            System.out.println(tag + " null");
            return;
        }
        System.out.println(tag + " " + arrays.length);
        for (String[] a : arrays) print(tag + "[]", a);
    }

    public static void main(String[] args) throws Exception {
        String lib = args[0];
        switch (args[1]) {
        case "settings": {
            System.load(lib + "/libmoxjraconf.so.1");
            int rounds = args.length > 2 ? Integer.parseInt(args[2]) : 1;
            if (rounds > 1) {
                JVMWardenMain m = new JVMWardenMain();
                long start = System.nanoTime();
                for (int i = 0; i < rounds; i++) m.getMonitorSetting();
                System.out.println("ns " + (System.nanoTime() - start) / rounds);
                break;
            }
            print("common", new JVMWardenMain().getCommonSetting());
            print("monitor", new JVMWardenMain().getMonitorSetting());
            print("lb", new LbAdminMain().getLBSetting());
            print("weight", new LbAdminMain().getLBWeightSetting());
            break;
        }
        case "result":
            System.load(lib + "/libmoxjrashm.so.1");
            System.out.println("rc " + new MoxLogWriter().WriteMoxLog(Integer.parseInt(args[2]), args[3], args[4]));
            break;
        case "alert":
            System.load(lib + "/libmoxjraalert.so.1");
            System.out.println("rc " + new AlertHandler().WriteAlertLog(Integer.parseInt(args[2]), args[3], args[4]));
            break;
        case "census": {
            // With the agent loaded at start (-agentpath) or late (loadAgent).
            System.load(lib + "/libmoxjvmagent.so.1");
            Class.forName("com.vek.jp.ha.jvmwarden.Harness$Never");
            ObjectList list = new ObjectList();
            if (args.length > 2 && args[2].equals("late")) {
                System.out.println("before " + list._getObjectList() + " " + ObjectList.appended.size());
                System.out.println("load " + JVMAgent.loadAgent());
                System.out.println("load " + JVMAgent.loadAgent());
            }
            int rounds = args.length > 3 ? Integer.parseInt(args[3]) : 1;
            long start = System.nanoTime();
            for (int i = 0; i < rounds; i++) {
                ObjectList.appended.clear();
                System.out.println("census " + list._getObjectList() + " " + ObjectList.appended.size());
            }
            System.out.println("ns " + (System.nanoTime() - start) / rounds);
            for (String a : ObjectList.appended) System.out.println("  " + a);
            if (args.length > 4) {
                // Held for an outside look at the same heap (jmap -histo).
                System.out.println("pid " + ProcessHandle.current().pid());
                System.out.flush();
                Thread.sleep(Long.parseLong(args[4]));
            }
            break;
        }
        case "syslog":
            System.load(lib + "/libmoxjvmagent.so.1");
            new HASyslog()._hasyslog(args[2], args[3]);
            System.out.println("done");
            break;
        default:
            System.out.println("unknown " + args[1]);
        }
    }
}
