// Process-level test helper: a simulator on a network, a working directory,
// and runs of a program against the simulated device.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "child.h"
#include "sim/sim.h"

namespace testsupport {

struct sim_run_result {
    child_result child;
    std::vector<sim::trace_event> trace;       // the bytes of this run only
    std::map<std::string, std::string> files;  // the working directory's files afterwards
};

// The simulator outlives the runs, as hardware outlives the programs that
// open it one after another.
class sim_session {
public:
    explicit sim_session(sim::network net, sim::options opt = {});
    sim_session(const sim_session&) = delete;
    sim_session& operator=(const sim_session&) = delete;

    sim::simulator& simulator() { return *sim_; }
    const std::string& device() const { return sim_->device_path(); }
    const temp_dir& dir() const { return dir_; }

    // Runs program (argv[0] is the program path itself) with args in dir();
    // "{device}" inside an argument becomes the device path. The trace is
    // cleared first.
    sim_run_result run(const std::string& program, const std::vector<std::string>& args,
                       std::chrono::milliseconds deadline = std::chrono::seconds(30));

private:
    temp_dir dir_;
    std::unique_ptr<sim::simulator> sim_;
};

// A temperature sensor of the family with a serial of its own; parasite:
// powered from the bus.
inline sim::device sensor(uint8_t family, uint64_t serial, bool parasite = false) {
    sim::device d;
    d.id = sim::rom_make(family, serial);
    d.parasite = parasite;
    return d;
}

// A simulator of the given adapter; check ok() before use.
std::unique_ptr<sim::simulator> make_simulator(sim::network net, sim::adapter_kind adapter, int conversion_ms,
                                               bool timing = false, int latency_ms = 0);

// One run on a fresh simulator.
sim_run_result sim_run(const std::string& program, sim::network net, sim::options opt,
                       const std::vector<std::string>& args,
                       std::chrono::milliseconds deadline = std::chrono::seconds(30));

}  // namespace testsupport
