// Test fixtures: a fresh machine root with its install path set, and the
// library set up in this process as the instrument server (so that the
// settings block exists) or as a program without a block.
#pragma once
#include <gtest/gtest.h>

#include <string>

#include "corekit/MSStrings.h"
#include "corekit/RegistryKey.h"
#include "instlink/SharedSettings.h"
#include "platform/base/paths.h"
#include "platform/kobj/process.h"
#include "platform/testkit/testkit.h"

inline std::string productKey(const std::string& sub = "") {
    std::string key;
    CMSStrings::GetRegistryKey(key);
    return key + sub;
}

inline void pointInstallPath() {
    CRegistryKey settings(HKEY_LOCAL_MACHINE, productKey("\\Settings"));
    settings.Write("InstallPath", zx::installDir());
    CMSStrings logs;
}

// The library loaded as role (0 server, 1 tune program, 2 other).
struct LoadedAs {
    explicit LoadedAs(int role) {
        SetHostProcessRoleOverride(role);
        ok = InstlinkInit();
    }
    ~LoadedAs() {
        InstlinkTerm();
        SetHostProcessRoleOverride(-1);
    }
    bool ok = false;
};

struct ServerTest : ::testing::Test {
    zx::test::TempRoot root;
    void SetUp() override {
        pointInstallPath();
        loaded = std::make_unique<LoadedAs>(kRoleServer);
        ASSERT_TRUE(loaded->ok);
    }
    void TearDown() override { loaded.reset(); }
    std::unique_ptr<LoadedAs> loaded;
};

// A process without a settings block.
struct NoBlockTest : ::testing::Test {
    zx::test::TempRoot root;
    void SetUp() override {
        pointInstallPath();
        loaded = std::make_unique<LoadedAs>(kRoleOther);
        ASSERT_TRUE(loaded->ok);
    }
    void TearDown() override { loaded.reset(); }
    std::unique_ptr<LoadedAs> loaded;
};
