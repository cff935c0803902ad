// Pieces both paths of the tunnel benchmark share: the bed's fields, the
// figures a run hands back ("result NAME VALUE..." lines), sample statistics
// and the resident set size.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"

namespace orvo::bench {

using Clock = std::chrono::steady_clock;

inline double millisecondsBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// What bed.json says (strings as they stand, numbers as their text).
struct BedInfo {
    std::string dir;
    std::map<std::string, std::string> fields;

    std::string at(const std::string& key) const {
        auto it = fields.find(key);
        return it == fields.end() ? std::string() : it->second;
    }
    std::string site(const std::string& portKey) const { return at("site_tunnel_ip") + ":" + at(portKey); }
};

Result<BedInfo> loadBedInfo(const std::string& dir);

// The pid the bed recorded for a process of a group ("ref" wireguard-go).
std::optional<int> bedPid(const BedInfo& bed, const std::string& group, const std::string& comm);

// VmRSS of a process in KiB ("self" for this one).
std::optional<long> residentKiB(const std::string& pid = "self");

// User plus system CPU time of a process, in seconds (clock-tick resolution).
std::optional<double> cpuSecondsOf(int pid);
// The UDP datagrams that the network namespace of process pid dropped for a
// full socket receive buffer so far (/proc/PID/net/snmp, RcvbufErrors).
std::optional<double> udpReceiveBufferDrops(int pid);
// The same for this process, finer.
double cpuSecondsOfSelf();

// Figures of one run: name -> values. Children print them as
// "result NAME V1 V2 ..." on their report stream; the parent reads them back.
using Figures = std::map<std::string, std::vector<double>>;

void printResult(std::FILE* out, const std::string& name, const std::vector<double>& values);
void parseResults(const std::string& text, Figures& into);

double median(std::vector<double> values);
double percentile(std::vector<double> values, double p);

}  // namespace orvo::bench
