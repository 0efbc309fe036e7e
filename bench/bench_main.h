// The benchmark programs' main. Every program:
//  - reports each figure beside its anchor's from the same run as a ratio
//    counter: a Ratio names the benchmark, its anchor, the figure
//    compared (bytes_per_second, items_per_second or a counter of both)
//    and the counter that carries the benchmark's figure over the
//    anchor's. The anchor is registered before the benchmarks set beside
//    it; each row gets the ratio of its own kind (a repetition against the
//    anchor's repetition of the same number, a mean or median against the
//    anchor's mean or median);
//  - runs each benchmark several times and reports the mean, median,
//    standard deviation and coefficient of variation of the repetitions
//    (the program's default repetitions; --benchmark_repetitions on the
//    command line wins, and --benchmark_report_aggregates_only=false or
//    --benchmark_display_aggregates_only=false shows every repetition
//    too). A repetition that failed is shown whatever is chosen;
//  - fails (exit status 1) when a benchmark could not run, in any of its
//    repetitions, when no benchmark matched, or on an argument it does not
//    know;
//  - ends the processes it started and removes the folders it wrote
//    however it ends (cleanup.h): interrupted by SIGINT, SIGTERM or SIGHUP
//    it says what it ended and removed and dies of the signal.
#pragma once
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cleanup.h"

namespace zx::bench {

struct Ratio {
    const char* benchmark;  // function name, with "/args" for one argument set only
    const char* anchor;     // function name, with "/args" when it takes arguments
    const char* figure;     // "bytes_per_second", "items_per_second" or a user counter
    const char* counter;    // the ratio's counter on the benchmark's rows
};

// Passes the reports on to the reporter it wraps, with the ratio counters
// added, and notes the runs that failed. With aggregatesOnly, of a
// benchmark's repetitions only the failed ones are passed on when
// aggregates follow (two repetitions at least ran), one for each reason.
class RatioReporter final : public benchmark::BenchmarkReporter {
public:
    RatioReporter(benchmark::BenchmarkReporter* inner, const std::vector<Ratio>& ratios, bool aggregatesOnly)
        : inner_(inner), ratios_(ratios), aggregatesOnly_(aggregatesOnly) {}

    bool ReportContext(const Context& context) override {
        // The library sets the file reporter's stream on this one.
        inner_->SetOutputStream(&GetOutputStream());
        inner_->SetErrorStream(&GetErrorStream());
        return inner_->ReportContext(context);
    }
    void ReportRuns(const std::vector<Run>& runs) override {
        std::vector<Run> out = runs;
        size_t ran = 0;
        for (Run& run : out) {
            if (run.error_occurred) {
                failed_ = true;
                continue;
            }
            if (run.run_type == Run::RT_Iteration) ++ran;
            const std::string kind = kindOf(run);
            if (kind.empty()) continue;
            const std::string name = nameOf(run);
            for (const auto& [counter, value] : run.counters) figures_[name + "|" + kind][counter] = value;
            for (const Ratio& r : ratios_) {
                if (name != r.benchmark && run.run_name.function_name != r.benchmark) continue;
                const double mine = figure(name, kind, r.figure), anchor = figure(r.anchor, kind, r.figure);
                if (mine > 0 && anchor > 0) run.counters[r.counter] = benchmark::Counter(mine / anchor);
            }
        }
        if (aggregatesOnly_) {
            if (ran >= 2)
                std::erase_if(out, [](const Run& run) { return run.run_type == Run::RT_Iteration && !run.error_occurred; });
            // One row for the repetitions that failed for the same reason.
            std::map<std::string, size_t> failures;
            for (const Run& run : out)
                if (run.error_occurred) ++failures[run.error_message];
            std::vector<Run> shown;
            for (Run& run : out) {
                if (run.error_occurred) {
                    const auto f = failures.find(run.error_message);
                    if (f == failures.end()) continue;
                    if (f->second > 1)
                        run.error_message += " (" + std::to_string(f->second) + " of " +
                                             std::to_string(runs.size()) + " repetitions)";
                    failures.erase(f);
                }
                shown.push_back(std::move(run));
            }
            out = std::move(shown);
        }
        if (!out.empty()) inner_->ReportRuns(out);
    }
    void Finalize() override { inner_->Finalize(); }

    bool failed() const { return failed_; }

private:
    static std::string nameOf(const Run& run) {
        const benchmark::BenchmarkName& n = run.run_name;
        return n.args.empty() ? n.function_name : n.function_name + "/" + n.args;
    }
    // A repetition by its number; of the aggregates the mean and the median
    // (a ratio of deviations says nothing).
    static std::string kindOf(const Run& run) {
        if (run.run_type == Run::RT_Iteration) return "#" + std::to_string(run.repetition_index);
        if (run.aggregate_name == "mean" || run.aggregate_name == "median") return run.aggregate_name;
        return {};
    }
    double figure(const std::string& name, const std::string& kind, const char* figure) const {
        const auto run = figures_.find(name + "|" + kind);
        if (run == figures_.end()) return 0;
        const auto f = run->second.find(figure);
        return f == run->second.end() ? 0 : f->second.value;
    }

    std::unique_ptr<benchmark::BenchmarkReporter> inner_;
    std::vector<Ratio> ratios_;
    bool aggregatesOnly_;
    std::map<std::string, std::map<std::string, benchmark::Counter>> figures_;
    bool failed_ = false;
};

// The benchmarks given on the command line (all by default), repetitions
// times each unless the command line says otherwise; 0 when every one ran.
inline int runBenchmarks(int argc, char** argv, const std::vector<Ratio>& ratios = {}, int repetitions = 5) {
    cleanup::start();
    std::string defaultRepetitions = "--benchmark_repetitions=" + std::to_string(repetitions);
    std::vector<char*> args = {argv[0], defaultRepetitions.data()};
    std::string outFormat = "json";
    bool fileOut = false, displayAggregatesOnly = true, fileAggregatesOnly = true;
    // A flag's boolean value: "=false", "=0" or "=no" say no, anything else yes.
    auto flag = [](const char* arg, const char* name, bool& value) {
        const size_t n = std::strlen(name);
        if (std::strncmp(arg, name, n) != 0 || (arg[n] != '\0' && arg[n] != '=')) return false;
        const std::string v = arg[n] == '=' ? arg + n + 1 : "";
        value = !(v == "false" || v == "0" || v == "no");
        return true;
    };
    for (int i = 1; i < argc; ++i) {
        bool v = true;
        // What is shown of the repetitions is this reporter's choice.
        if (flag(argv[i], "--benchmark_report_aggregates_only", v)) {
            displayAggregatesOnly = fileAggregatesOnly = v;
            continue;
        }
        if (flag(argv[i], "--benchmark_display_aggregates_only", v)) {
            displayAggregatesOnly = v;
            fileAggregatesOnly = false;
            continue;
        }
        args.push_back(argv[i]);
        if (std::strncmp(argv[i], "--benchmark_out=", 16) == 0) fileOut = argv[i][16] != '\0';
        if (std::strncmp(argv[i], "--benchmark_out_format=", 23) == 0) outFormat = argv[i] + 23;
    }
    int n = static_cast<int>(args.size());
    args.push_back(nullptr);
    benchmark::Initialize(&n, args.data());
    if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 1;

    // A csv file (the library's own reporter) gets every repetition and no ratio.
    RatioReporter display(benchmark::CreateDefaultDisplayReporter(), ratios, displayAggregatesOnly);
    std::unique_ptr<RatioReporter> file;
    if (fileOut && outFormat == "json")
        file = std::make_unique<RatioReporter>(new benchmark::JSONReporter, ratios, fileAggregatesOnly);
    else if (fileOut && outFormat == "console")
        file = std::make_unique<RatioReporter>(new benchmark::ConsoleReporter(benchmark::ConsoleReporter::OO_None),
                                               ratios, fileAggregatesOnly);
    const size_t matched = benchmark::RunSpecifiedBenchmarks(&display, file.get());
    benchmark::Shutdown();
    if (matched == 0) {
        std::fprintf(stderr, "%s: no benchmark matched\n", argv[0]);
        return 1;
    }
    if (display.failed() || (file && file->failed())) {
        std::fprintf(stderr, "%s: a benchmark could not run\n", argv[0]);
        return 1;
    }
    return 0;
}

}  // namespace zx::bench
