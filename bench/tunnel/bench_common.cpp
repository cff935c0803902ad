/*
 * Helpers shared by the benchmark's parent and child runs: reading bed.json and the bed's state
 * file, sampling a process's resident memory, CPU time and UDP receive-buffer drops from /proc,
 * and a text form for figures. A child prints each figure with printResult; the parent gathers the
 * child's whole output, hands it to parseResults, and reduces each name's values with median or
 * percentile.
 */
#include "bench_common.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace orvo::bench {

// Fails when the file is missing, is not JSON, or lacks any of the five keys the tunnel needs; a
// key whose value is an empty string counts as missing.
Result<BedInfo> loadBedInfo(const std::string& dir) {
    std::ifstream in(dir + "/bed.json");
    if (!in) return fail("no bed.json in " + dir + " (bed.sh up " + dir + ")");
    std::stringstream text;
    text << in.rdbuf();
    BedInfo bed;
    bed.dir = dir;
    try {
        const auto json = nlohmann::json::parse(text.str());
        for (const auto& [key, value] : json.items()) {
            // Non-string values keep their JSON text, so a port written as 9000 is stored as the
            // string "9000".
            bed.fields[key] = value.is_string() ? value.get<std::string>() : value.dump();
        }
    } catch (const std::exception& e) {
        return fail("bed.json in " + dir + ": " + e.what());
    }
    for (const char* key : {"site_tunnel_ip", "endpoint", "client_private_key", "site_public_key", "client_tunnel_ip"}) {
        if (bed.at(key).empty()) return fail(std::string("bed.json has no ") + key);
    }
    return bed;
}

// Returns the PID of the first matching line; a missing file or no match gives nullopt.
std::optional<int> bedPid(const BedInfo& bed, const std::string& group, const std::string& comm) {
    // state lines: "pid GROUP PID COMM NSINODE LOG"
    std::ifstream in(bed.dir + "/state");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string kind, g, c;
        int pid = 0;
        if (words >> kind >> g >> pid >> c && kind == "pid" && g == group && c == comm) return pid;
    }
    return std::nullopt;
}

std::optional<long> residentKiB(const std::string& pid) {
    std::ifstream in("/proc/" + pid + "/status");
    std::string line;
    while (std::getline(in, line)) {
        // The rest of a line like "VmRSS:   123456 kB" parses to 123456: stol skips the leading
        // blanks and stops at the unit.
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return std::nullopt;
}

std::optional<double> cpuSecondsOf(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(in, text)) return std::nullopt;
    // Fields after the command name, which may itself hold spaces: state is
    // field 3, utime 14 and stime 15.
    const auto close = text.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    // Ticks to seconds: at 100 ticks per second, utime 250 plus stime 50 gives 3.0 s.
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::optional<double> udpReceiveBufferDrops(int pid) {
    // Two "Udp:" lines: the field names, then their values.
    std::ifstream in("/proc/" + std::to_string(pid) + "/net/snmp");
    std::string line;
    std::vector<std::string> names;
    while (std::getline(in, line)) {
        if (line.rfind("Udp:", 0) != 0) continue;
        std::istringstream words(line.substr(4));
        std::vector<std::string> fields;
        for (std::string w; words >> w;) fields.push_back(w);
        // The first Udp: line fills names; the second is matched to it by position, and the
        // function returns at that line whether or not RcvbufErrors is present.
        if (names.empty()) {
            names = std::move(fields);
            continue;
        }
        for (std::size_t i = 0; i < names.size() && i < fields.size(); ++i) {
            if (names[i] == "RcvbufErrors") return std::stod(fields[i]);
        }
        return std::nullopt;
    }
    return std::nullopt;
}

double cpuSecondsOfSelf() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

void printResult(std::FILE* out, const std::string& name, const std::vector<double>& values) {
    std::fprintf(out, "result %s", name.c_str());
    for (double v : values) std::fprintf(out, " %.6g", v);
    std::fprintf(out, "\n");
    std::fflush(out);
}

void parseResults(const std::string& text, Figures& into) {
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string tag, name;
        if (!(words >> tag >> name) || tag != "result") continue;
        double v;
        // Values are appended, so several runs under one name accumulate; a result line with no
        // numbers still creates the name with an empty vector.
        auto& values = into[name];
        while (words >> v) values.push_back(v);
    }
}

double median(std::vector<double> values) { return percentile(std::move(values), 0.5); }

// Rank is ceil(p * n), clamped to 1..n. With 10 values, p 0.9 gives rank 9, the 9th smallest; p 0
// gives the minimum and p 1 the maximum. The vector is taken by value, so sorting leaves the
// caller's order alone.
double percentile(std::vector<double> values, double p) {
    if (values.empty()) return NAN;
    std::sort(values.begin(), values.end());
    // Nearest rank.
    const auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(values.size())));
    return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

}  // namespace orvo::bench
