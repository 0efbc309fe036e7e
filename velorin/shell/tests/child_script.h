// The script a tune program started as a child process plays on its own
// loop: named steps, each tried on every tick until it says it is done.
#pragma once
#include <QTimer>
#include <cstdio>
#include <exception>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "instlink/SharedSettings.h"
#include "platform/gui/app.h"

namespace shelltest {

// A child process becomes a tune program: its output (and its error
// output) to <out>/tune.log, the tune program's role, the application.
// False when its output cannot be opened.
inline bool BecomeTuneProgram(const std::string& out) {
    if (!std::freopen((out + "/tune.log").c_str(), "a", stdout) ||
        !std::freopen((out + "/tune.log").c_str(), "a", stderr))
        return false;
    SetHostProcessRoleOverride(kRoleTuneProgram);
    zx::gui::ensureApplication("velorin");
    return true;
}

class ChildScript {
public:
    using Step = std::function<bool()>;
    void add(std::string name, Step step) { m_Steps.emplace_back(std::move(name), std::move(step)); }

    // Every 100 ms, once ready() holds: the steps in turn, each done once it
    // answers true (noted in <out>/steps.txt); a step that runs the loop
    // itself (under a box) is not tried again meanwhile. A step that raises
    // ends the script (seen["error"]), and so does its end after maxTicks
    // ticks (seen["timed out at"]). Then done() runs, once.
    void start(const std::string& out, std::map<std::string, std::string>& seen, std::function<bool()> ready,
               std::function<void()> done, int maxTicks) {
        QObject::connect(&m_Probe, &QTimer::timeout, [this, out, &seen, ready, done, maxTicks] {
            if (!ready() || m_bBusy) return;
            const bool late = ++m_nTicks > maxTicks;
            m_bBusy = true;
            try {
                while (!late && m_nStep < m_Steps.size() && m_Steps[m_nStep].second())
                    std::ofstream(out + "/steps.txt", std::ios::app) << m_Steps[m_nStep++].first << "\n";
            } catch (const std::exception& e) {
                seen["error"] = m_Steps[m_nStep].first + ": " + e.what();
                m_nStep = m_Steps.size();
            }
            m_bBusy = false;
            if (m_nStep < m_Steps.size() && !late) return;
            m_Probe.stop();
            if (late) seen["timed out at"] = m_Steps[m_nStep].first;
            done();
        });
        m_Probe.start(100);
    }

private:
    std::vector<std::pair<std::string, Step>> m_Steps;
    QTimer m_Probe;
    size_t m_nStep = 0;
    int m_nTicks = 0;
    bool m_bBusy = false;
};

}  // namespace shelltest
