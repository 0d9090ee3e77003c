// Install tree for the resource-management and node-manager segment tests: the policies
// and the configuration the IPC modules read at create and attach, with the table sizes of
// the test. Child processes stand in for other programs of the same server.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "testfile.h"

namespace shmtest {

inline const std::string kInstPath = "/opt/vek/kestravion";

inline void write_file(const std::string& rel, const std::string& text) {
    testfile::write_file(kInstPath + "/" + rel, text);
}

struct Sizes {
    int group = 3, resource = 4, monitor = 3;
    int server = 4, hbr = 3, npr = 2;
};

// Writes the policies every program of the server reads; each attach reads them anew.
inline void write_config(const Sizes& s) {
    std::filesystem::create_directories(kInstPath + "/work");  // as the install tree has it
    write_file("etc/policy/all.pol",
               "<root><all><charset>ASCII</charset><path>" + kInstPath + "</path><num>" +
                   "<group>" + std::to_string(s.group) + "</group>" + "<resource>" +
                   std::to_string(s.resource) + "</resource>" + "<monitor>" +
                   std::to_string(s.monitor) + "</monitor>" + "<server>" +
                   std::to_string(s.server) + "</server>" + "<hbr>" + std::to_string(s.hbr) +
                   "</hbr>" + "<npr>" + std::to_string(s.npr) + "</npr></num></all></root>\n");
    write_file("etc/policy/log.pol",
               "<root><log><log><level>4</level><size>1000000</size></log></log></root>\n");
    write_file("etc/policy/cluster.pol",
               "<root><cluster><log><xml><init>0</init></xml></log></cluster></root>\n");
    write_file("etc/policy/ipc.pol",
               "<root><ipc><log><level>4</level><size>1000000</size></log></ipc></root>\n");
    write_file("etc/mox.conf",
               "<?xml version=\"1.0\"?>\n<root><cluster><name>t</name>"
               "</cluster></root>\n");
}

// Runs body in a child process and returns its exit code (or 128 + signal).
inline int in_child(const std::function<int()>& body) {
    pid_t pid = fork();
    if (pid == 0) _exit(body());
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace shmtest
