/*
 * Splits a path into drive, directory, file name and extension, and joins the parts again.
 * SetFullPath takes a whole string apart, while the four part setters store their argument as
 * given and only rebuild the joined string. Nothing is split again there: SetFilename("a.b")
 * leaves the extension as it was.
 */
#include "widgetry/core/FileName.h"

#include "platform/base/paths.h"
#include "platform/base/text.h"

namespace {

bool isSeparator(char c) { return c == '\\' || c == '/'; }
bool isLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

void CFileName::SetFullPath(std::string_view path) {
    m_strFullPath = path;
    m_strDrive.clear();
    m_strDir.clear();
    m_strFile.clear();
    m_strExt.clear();
    std::string_view rest = path;
    if (rest.size() >= 2 && isLetter(rest[0]) && rest[1] == ':') {
        m_strDrive = rest.substr(0, 2);
        rest.remove_prefix(2);
    }
    size_t lastSep = std::string_view::npos;
    for (size_t i = 0; i < rest.size(); ++i)
        if (isSeparator(rest[i])) lastSep = i;
    if (lastSep != std::string_view::npos) {
        m_strDir = rest.substr(0, lastSep + 1);
        rest.remove_prefix(lastSep + 1);
    }
    // By now rest holds only what follows the last separator, so a dot in a folder name cannot
    // match. "a.tar.gz" gives "a.tar" and ".gz".
    const size_t dot = rest.rfind('.');
    if (dot != std::string_view::npos) {
        m_strFile = rest.substr(0, dot);
        m_strExt = rest.substr(dot);
    } else {
        m_strFile = rest;
    }
}

void CFileName::SetDrive(std::string_view drive) { m_strDrive = drive; rebuild(); }
void CFileName::SetDirectory(std::string_view dir) { m_strDir = dir; rebuild(); }
void CFileName::SetFilename(std::string_view name) { m_strFile = name; rebuild(); }
void CFileName::SetExtension(std::string_view ext) { m_strExt = ext; rebuild(); }

std::string CFileName::GetExtensionNoDot() const {
    // Counting UTF-16 units instead of bytes keeps two- and three-byte UTF-8 letters whole; ".txt"
    // has four units and gives "txt".
    const std::u16string u = zx::toUtf16(m_strExt);
    return u.size() <= 3 ? m_strExt : zx::toUtf8(u.substr(u.size() - 3));
}

std::string CFileName::GetSystemPath() const {
    return zx::mapPath(m_strDir + m_strFile + m_strExt);
}
