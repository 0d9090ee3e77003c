// The link command's settings from the configuration and the policies "all", "jra" and
// "jraw"; what cannot be read is reported on standard output and left empty.
#pragma once

#include <string>

class ConfRead {
  public:
    ConfRead() = default;
    virtual ~ConfRead();

    bool parse();
    std::string getNodeValue(const std::string& path);
    int xml_term();

    std::string hostname, port, username, password, nodeaddress, actionPath, weightPath,
        sepTimeRetry, sepTimeInterval, fSwitch, installpath, savJrawName;

  private:
    std::string read_value(const std::string& path, bool quiet_absent, int* code);
    std::string find_node_address();
    int xmlstatflag = 0;
};
