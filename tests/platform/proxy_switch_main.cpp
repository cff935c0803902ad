// proxy_switch set PORT | clear: the system proxy switch from the command
// line, for checking the registry from outside the process.
#include <cstdio>
#include <cstring>

#include "platform/system_proxy.h"

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "set") == 0) {
        auto result = orvo::setWindowsProxy(argv[2]);
        if (!result) {
            std::printf("%s\n", result.error().message.c_str());
            return 1;
        }
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "clear") == 0) {
        orvo::clearWindowsProxy();
        return 0;
    }
    std::fprintf(stderr, "usage: proxy_switch set PORT | clear\n");
    return 2;
}
