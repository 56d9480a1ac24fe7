/*
 * Joins a simulated adapter to run_child: a session owns the simulator and a scratch directory,
 * and each run clears the trace, starts the program there, waits for the simulator to go idle,
 * then copies the trace and the directory's files. The one-shot form builds a session for a single
 * run, so simulator and directory are gone once its result is returned.
 */
#include "sim_run.h"

#include <filesystem>
#include <stdexcept>

namespace testsupport {

namespace {

std::string with_device(std::string arg, const std::string& device) {
    const std::string token = "{device}";
    // The search resumes behind the inserted path, so a replacement is never scanned again: in
    // "TTY {device}" with /dev/pts/3 it goes on at 4 + 10 = 14.
    for (std::size_t at = arg.find(token); at != std::string::npos;
         at = arg.find(token, at + device.size())) {
        arg.replace(at, token.size(), device);
    }
    return arg;
}

}  // namespace

sim_session::sim_session(sim::network net, sim::options opt)
    : sim_(std::make_unique<sim::simulator>(std::move(net), std::move(opt))) {
    if (!sim_->ok()) throw std::runtime_error("simulator: " + sim_->error());
}

sim_run_result sim_session::run(const std::string& program, const std::vector<std::string>& args,
                                std::chrono::milliseconds deadline) {
    std::vector<std::string> argv = {program};
    for (const auto& a : args) argv.push_back(with_device(a, device()));
    sim_->clear_trace();
    sim_run_result r;
    r.child = run_child(program, argv, dir_.path(), deadline);
    sim_->wait_idle(std::chrono::seconds(5));  // bytes written just before the exit
    r.trace = sim_->trace();
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
        if (entry.is_regular_file()) {
            // The directory lasts as long as the session, so files left by earlier runs show up
            // here too.
            r.files[entry.path().filename().string()] = read_file(entry.path().string());
        }
    }
    return r;
}

std::unique_ptr<sim::simulator> make_simulator(sim::network net, sim::adapter_kind adapter, int conversion_ms,
                                               bool timing, int latency_ms) {
    sim::options opt;
    opt.adapter = adapter;
    opt.conversion_ms = conversion_ms;
    opt.timing = timing;
    opt.latency_ms = latency_ms;
    return std::make_unique<sim::simulator>(std::move(net), std::move(opt));
}

sim_run_result sim_run(const std::string& program, sim::network net, sim::options opt,
                       const std::vector<std::string>& args, std::chrono::milliseconds deadline) {
    sim_session session(std::move(net), std::move(opt));
    return session.run(program, args, deadline);
}

}  // namespace testsupport
