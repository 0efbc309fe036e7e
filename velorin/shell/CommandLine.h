// The tune program's command line: the standard treatment of arguments
// (CCommandLineInfo: a bare argument names a document to open) and the
// program's switches (CNewCommandLineInfo), read from a table.
#pragma once
#include <cstdint>
#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

class CCommandLineInfo {
public:
    enum ShellCommand { FileNew = 0, FileOpen = 1 };

    virtual ~CCommandLineInfo() = default;
    // One argument: param without its '-' or '/' when flag is set. Flags
    // the program does not know are ignored; the first bare argument names
    // a document to open.
    virtual void ParseParam(std::string_view param, bool flag, bool last);

    ShellCommand m_nShellCommand = FileNew;
    std::string m_strFileName;
};

class CNewCommandLineInfo : public CCommandLineInfo {
public:
    int32_t m_bAdvanced = 0;
    int32_t m_bEngineer = 0;
    int32_t m_bDeveloper = 0;
    int32_t m_bShowTune = 0;
    int32_t m_bClient = 0;
    int32_t m_bDevice = 0;
    int32_t m_bSingleStepMode = 0;
    int32_t m_bSelfRegister = 0;  // read by nothing
    int32_t m_bSelfUnRegister = 0;  // read by nothing

    // A flag that names a switch of the table (without regard to case) sets
    // the switch's flags; anything else goes to the standard treatment.
    void ParseParam(std::string_view param, bool flag, bool last) override;

    // One row of the switch table: the name and the flags it sets (unused
    // places null).
    struct Switch {
        const char* name;
        std::array<int32_t CNewCommandLineInfo::*, 3> flags;
    };
    static std::span<const Switch> Switches();
};

// Parses the arguments after the program's name: an argument beginning
// with '-' or '/' is a flag (passed without that character).
void ParseCommandLine(CCommandLineInfo& info, const std::vector<std::string>& args);
