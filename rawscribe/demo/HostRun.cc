/*
 * Reads the analysis time out of a method file's XML document and turns it into the seconds to
 * wait for a run, where a method without a usable time counts as a successful read.
 */
#include "HostRun.h"

#include <climits>
#include <cmath>

#include "corekit/MSStrings.h"
#include "corekit/StorageEnh.h"
#include "instlink/MSME_Method.h"
#include "instlink/MethodDocument.h"

namespace demo {

bool ReadAnalysisTime(const std::string& path, std::optional<double>& minutes, std::string& error) {
    std::string storageName;
    CMSStrings::GetStorageName(storageName);
    CStorageEnh storage;
    if (!storage.Open(path, storageName, false, true)) {
        error = "cannot open the method " + path;
        return false;
    }
    CMSME_MethodFile file;
    const bool read = file.Read(storage);
    storage.Close();
    if (!read) {
        error = "cannot read the method " + path;
        return false;
    }
    CMethodDocumentPlan plan;
    if (!ReadMethodDocument(file.GetXMLMethod(), plan, error)) {
        // The parser's own reason is already in error, so the path is put in front of it.
        error = "the method " + path + ": " + error;
        return false;
    }
    // Clears what an earlier call left, so success with no value means the method has none.
    minutes.reset();
    if (plan.analysisTime && std::isfinite(*plan.analysisTime) && *plan.analysisTime > 0)
        minutes = plan.analysisTime;
    return true;
}

int RunningWaitSeconds(std::optional<double> analysisMinutes, int timeoutSeconds) {
    if (!analysisMinutes) return timeoutSeconds;
    const double seconds = std::ceil(*analysisMinutes * 60) + timeoutSeconds;
    // Compared as a double, because converting one beyond int's range is undefined. 8 minutes with
    // a time-out of 120 gives 480 + 120 = 600.
    return seconds < INT_MAX ? static_cast<int>(seconds) : INT_MAX;
}

}  // namespace demo
