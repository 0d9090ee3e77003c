// Starting an item's command line. A "%s" command needs the server product installed and
// takes its installation path from the registry.
#include "menu_core/menu_launch.h"

namespace menu {

bool is_page_command(std::string_view command) {
    return command.substr(0, 4) == "menu";
}

bool LaunchContext::server_installed() {
    const bool japan = locale_.country_in_english() == "Japan";
    return registry_.key_exists(japan ? kServerKeyJapan : kServerKey);
}

int LaunchContext::read_launch_path(std::string& path) {
    std::optional<std::string> value = registry_.text(kPathKey, kPathValue);
    if (!value) return -1;
    path = std::move(*value);
    return 0;
}

std::string complete_command(std::string_view path, std::string_view command) {
    std::string_view rest = command.substr(2);
    std::size_t blank = rest.find_first_of(" \t");
    std::string line = "\"";
    line += path;
    line += rest.substr(0, blank);
    line += '"';
    if (blank != std::string_view::npos) line += rest.substr(blank);
    return line;
}

LaunchResult LaunchContext::launch_command(std::string_view command) {
    std::string line;
    if (command.substr(0, 2) == "%s") {
        std::string path;
        // A quote inside the path would end the quoted program name early: such a value is
        // no usable installation path.
        if (!server_installed() || read_launch_path(path) != 0 ||
            path.find('"') != std::string::npos)
            return {-2, kMessageNotInstalled};
        line = complete_command(path, command);
        if (line.size() > kTextMax) return {-1, kMessageUnsupported};
    } else {
        line = std::string(command);
    }
    if (!launcher_.start(line)) return {-1, kMessageUnsupported};
    return {0, 0};
}

}  // namespace menu
