// A path split into drive, directory, file name and extension, rebuilt
// whole when one part changes (full path = drive + directory + file name +
// extension, nothing added or removed between them).
//
// Paths are taken as the programs build them: '\' and '/' both separate
// folders, and a leading drive letter ("C:") is the drive. GetSystemPath
// answers the file of this machine that the path names: the drive letter
// is dropped (there is one file tree) and the rest is mapped by the
// platform's path rules. Parts have no length limit.
#pragma once
#include <string>
#include <string_view>

class CFileName {
public:
    CFileName() = default;
    explicit CFileName(const char* path) { if (path) SetFullPath(path); }
    CFileName(const CFileName&) = default;
    CFileName& operator=(const CFileName&) = default;
    virtual ~CFileName() = default;
    bool operator==(const CFileName& o) const { return m_strFullPath == o.m_strFullPath; }
    bool operator!=(const CFileName& o) const { return !(*this == o); }

    void SetFullPath(std::string_view path);
    void SetDrive(std::string_view drive);
    void SetDirectory(std::string_view dir);
    void SetFilename(std::string_view name);
    void SetExtension(std::string_view ext);

    const std::string& GetFullPath() const { return m_strFullPath; }
    const std::string& GetDrive() const { return m_strDrive; }
    const std::string& GetDirectory() const { return m_strDir; }
    const std::string& GetFilename() const { return m_strFile; }
    const std::string& GetExtension() const { return m_strExt; }
    std::string GetDriveAndDir() const { return m_strDrive + m_strDir; }
    std::string GetFileAndExt() const { return m_strFile + m_strExt; }
    // The last three characters of the extension (all of a shorter one).
    std::string GetExtensionNoDot() const;
    std::string GetSystemPath() const;

private:
    void rebuild() { m_strFullPath = m_strDrive + m_strDir + m_strFile + m_strExt; }

    std::string m_strFullPath, m_strDrive, m_strDir, m_strFile, m_strExt;
};
