/*
 * Keeps the program's process-wide state behind two locks. Names, picture tables and the main
 * window sit in globals under gMutex and are handed out as copies or pointers. Profile calls hold
 * gProfileMutex and reread the INI file each time, so nothing is cached between them; a write
 * changes the loaded copy and saves it whole. The profile's path is built from the program name,
 * so setProgramName belongs before the first profile call.
 */
#include "platform/gui/app.h"

#include <QApplication>
#include <QGuiApplication>
#include <QImage>
#include <QPointer>
#include <QWidget>
#include <QScreen>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <vector>

#include "platform/base/cnum.h"
#include "platform/base/paths.h"
#include "platform/base/strtable.h"
#include "platform/base/text.h"

namespace zx::gui {

namespace {
// Not recursive: code that holds it must not call programName(), resourceModule() or the other
// accessors here that lock it.
std::mutex gMutex;
std::string gProgram = "zorvex";
std::string gTitle;
std::string gResModule;
std::string gAppModule;
using PictureTable = std::map<std::string, std::map<uint32_t, const char*>>;
PictureTable gBitmaps;
PictureTable gIcons;
QPointer<QWidget> gMainWindow;

// Folding the module name makes lookups ignore case. Clearing first drops ids that the new table
// no longer lists, and an id listed twice keeps its later file.
void registerPictures(PictureTable& tables, std::string_view module, std::span<const BitmapEntry> table) {
    std::lock_guard lk(gMutex);
    auto& m = tables[foldCase(module)];
    m.clear();
    for (const auto& e : table) m[e.id] = e.file;
}

Bitmap loadPicture(const PictureTable& tables, std::string_view module, uint32_t id) {
    const char* file = nullptr;
    {
        // Only the lookup runs under the lock; the file pointer is copied out so that decoding the
        // picture holds up no other caller.
        std::lock_guard lk(gMutex);
        auto it = tables.find(foldCase(module));
        if (it == tables.end()) return {};
        auto jt = it->second.find(id);
        if (jt == it->second.end()) return {};
        file = jt->second;
    }
    return file ? Bitmap::fromFile(file) : Bitmap();
}

// QApplication keeps referring to argc and argv for as long as it lives, so both need static
// storage.
int gArgc = 1;
char gArg0[] = "zorvex";
char* gArgv[] = {gArg0, nullptr};
}  // namespace

void ensureApplication(std::string_view programName) {
    if (QCoreApplication::instance()) return;
    // The platform is chosen while QApplication is constructed, so the variable has to be set
    // before that. Any one of the three variables being set leaves the choice to Qt.
    if (!std::getenv("QT_QPA_PLATFORM") && !std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY"))
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    setProgramName(programName);
    new QApplication(gArgc, gArgv);
    QCoreApplication::setApplicationName(QString::fromUtf8(programName.data(), qsizetype(programName.size())));
}

void setProgramName(std::string_view name) {
    std::lock_guard lk(gMutex);
    gProgram = std::string(name);
}

std::string programName() {
    std::lock_guard lk(gMutex);
    return gProgram;
}

void setApplicationTitle(std::string_view title) {
    std::lock_guard lk(gMutex);
    gTitle = std::string(title);
}

std::string applicationTitle() {
    std::lock_guard lk(gMutex);
    return gTitle.empty() ? gProgram : gTitle;
}

// ---- profile -----------------------------------------------------------------------

namespace {
// A small INI file: sections in order, keys in order, compared without case.
struct Ini {
    struct Section {
        std::string name;
        std::vector<std::pair<std::string, std::string>> keys;
    };
    std::vector<Section> sections;

    static Ini load(const std::string& path) {
        Ini ini;
        std::ifstream in(path);
        std::string line;
        // Points into ini.sections, where push_back may move the elements; it is therefore set
        // again right after each push.
        Section* cur = nullptr;
        while (std::getline(in, line)) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line.empty() || line[0] == ';') continue;
            if (line[0] == '[') {
                const auto end = line.find(']');
                // For "[Plot]" the bracket is at 5, so substr(1, 4) gives "Plot"; with no closing
                // bracket the rest of the line is the name.
                ini.sections.push_back(Section{line.substr(1, end == std::string::npos ? std::string::npos : end - 1), {}});
                cur = &ini.sections.back();
                continue;
            }
            const auto eq = line.find('=');
            // Lines before the first section or without '=' are not kept, and neither are
            // comments, so the next save writes the file without them.
            if (!cur || eq == std::string::npos) continue;
            // Splits at the first '=', so "a=b=c" gives key "a" and value "b=c"; blanks around
            // either stay.
            cur->keys.emplace_back(line.substr(0, eq), line.substr(eq + 1));
        }
        return ini;
    }

    // Writes a temporary file beside the target and renames it over the old one, so the old
    // profile is not truncated while the new one is being written. A directory that could not be
    // made shows up as a failed open, which out.good() reports.
    bool save(const std::string& path) const {
        std::error_code ec;
        std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
        const std::string tmp = path + ".tmp";
        {
            std::ofstream out(tmp, std::ios::trunc);
            for (const auto& s : sections) {
                out << '[' << s.name << "]\n";
                for (const auto& [k, v] : s.keys) out << k << '=' << v << '\n';
            }
            if (!out.good()) return false;
        }
        std::filesystem::rename(tmp, path, ec);
        return !ec;
    }

    const std::string* get(std::string_view sec, std::string_view key) const {
        for (const auto& s : sections)
            if (equalsNoCase(s.name, sec))
                for (const auto& kv : s.keys)
                    if (equalsNoCase(kv.first, key)) return &kv.second;
        return nullptr;
    }

    void set(std::string_view sec, std::string_view key, std::string_view value) {
        Section* target = nullptr;
        for (auto& s : sections)
            if (equalsNoCase(s.name, sec)) target = &s;
        if (!target) {
            sections.push_back(Section{std::string(sec), {}});
            target = &sections.back();
        }
        for (auto& kv : target->keys)
            if (equalsNoCase(kv.first, key)) {
                kv.second = std::string(value);
                return;
            }
        target->keys.emplace_back(std::string(key), std::string(value));
    }
};
// Held across load, change and save, so that two writers in this process cannot lose each other's
// keys. profilePath() takes gMutex inside it, so the order is this lock first, then gMutex.
std::mutex gProfileMutex;
}  // namespace

std::string profilePath() { return machineRoot() + "/profiles/" + programName() + ".ini"; }

std::string profileString(std::string_view section, std::string_view key, std::string_view def) {
    std::lock_guard lk(gProfileMutex);
    const Ini ini = Ini::load(profilePath());
    const std::string* v = ini.get(section, key);
    return v ? *v : std::string(def);
}

bool writeProfileString(std::string_view section, std::string_view key, std::string_view value) {
    std::lock_guard lk(gProfileMutex);
    const std::string path = profilePath();
    Ini ini = Ini::load(path);
    ini.set(section, key, value);
    return ini.save(path);
}

int profileInt(std::string_view section, std::string_view key, int def) {
    // The empty default makes a missing key and an empty value look alike; both give def, as does
    // text from which nothing converts.
    const std::string s = profileString(section, key, "");
    if (s.empty()) return def;
    char* end = nullptr;
    const long long v = cstrtoll(s.c_str(), &end, 10);
    if (end == s.c_str()) return def;
    return int(v);
}

bool writeProfileInt(std::string_view section, std::string_view key, int value) {
    return writeProfileString(section, key, std::to_string(value));
}

// ---- resources -------------------------------------------------------------------------

void setResourceModule(std::string_view module) {
    {
        std::lock_guard lk(gMutex);
        gResModule = std::string(module);
    }
    setCurrentStringModule(module);
}

std::string resourceModule() {
    std::lock_guard lk(gMutex);
    return gResModule;
}

void setAppModule(std::string_view module) {
    std::lock_guard lk(gMutex);
    gAppModule = std::string(module);
}

std::string appModule() {
    std::lock_guard lk(gMutex);
    return gAppModule;
}

// The initialiser reads the old module before the body replaces it. The module is process-wide,
// not per thread, so nested scopes must end in reverse order to put the right one back.
ResourceModuleScope::ResourceModuleScope(std::string_view module) : previous_(resourceModule()) {
    setResourceModule(module);
}

ResourceModuleScope::~ResourceModuleScope() { setResourceModule(previous_); }

void registerBitmaps(std::string_view module, std::span<const BitmapEntry> table) {
    registerPictures(gBitmaps, module, table);
}

Bitmap loadBitmap(std::string_view module, uint32_t id) { return loadPicture(gBitmaps, module, id); }

void registerIcons(std::string_view module, std::span<const BitmapEntry> table) {
    registerPictures(gIcons, module, table);
}

Bitmap loadIcon(std::string_view module, uint32_t id, int cx, int cy) {
    Bitmap icon = loadPicture(gIcons, module, id);
    if (icon.isNull() || cx <= 0 || cy <= 0 || (icon.width() == cx && icon.height() == cy)) return icon;
    return Bitmap::fromImage(icon.image()->scaled(cx, cy, Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
}

// ---- the main window ---------------------------------------------------------------------

void setMainWindow(QWidget* window) {
    std::lock_guard lk(gMutex);
    // The QPointer turns null when the widget is destroyed, and mainWindow() then answers null.
    gMainWindow = window;
}

QWidget* mainWindow() {
    std::lock_guard lk(gMutex);
    return gMainWindow.data();
}

Size fullScreenSize() {
    if (auto* s = QGuiApplication::primaryScreen()) {
        const QRect r = s->availableGeometry();
        return Size{r.width(), r.height()};
    }
    return Size{1024, 768};
}

}  // namespace zx::gui
