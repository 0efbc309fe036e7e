// The instrument method header object over real method files (compound
// files), checked with an independent compound-file reader.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "hostbridge/Objects.h"
#include "hostbridge/hostfile/userinfo.h"
#include "platform/base/text.h"
#include "platform/storage/storage.h"
#include "platform/testkit/testkit.h"

using zx::com::ComPtr;
using namespace hostbridge;

namespace {

// One lock serves every object that makeMethod creates. It has static lifetime, so it outlives the
// objects that the tests hold.
zx::com::ModuleLock gLock;

// A failed creation is recorded by EXPECT_EQ but does not stop the test, so the caller can receive
// a null pointer after the failure has been reported.
ComPtr<IXInstMethod> makeMethod() {
    ComPtr<IXInstMethod> p;
    EXPECT_EQ(zx::com::createObject<CXInstMethod>(nullptr, &gLock, IXInstMethod::iid, p.putVoid()), S_OK);
    return p;
}

// The method interface takes the storage as a ULONG pointer, so the address is passed on
// unchanged. It still points to an IStorage and must not be read as a number.
ULONG* arg(zx::IStorage* s) {
    return reinterpret_cast<ULONG*>(s);
}

// The output is read to its end before pclose, because a child blocked on a full pipe would not
// exit and pclose would wait for it. An exit status other than 0 fails the test and shows the
// output. If popen fails, the result is empty and the caller's comparison catches it.
std::string run(const std::string& cmd) {
    std::string out;
    FILE* f = ::popen(cmd.c_str(), "r");
    if (!f) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    EXPECT_EQ(::pclose(f), 0) << out;
    return out;
}

// The file as the independent reader sees it: every stream with its bytes,
// then the host header's fields decoded from its layout.
std::string oleView(const std::string& path) {
    // The two 16-bit fields sit at byte 34. From byte 40 follow three texts, each a 4-byte length
    // and then its bytes, so a text of 7 bytes at 40 puts the next length at 40 + 4 + 7 = 51. The
    // two host streams are left out of the hex listing because they are decoded below it, and
    // sorting keeps the order stable for an exact comparison.
    const std::string script =
        "import sys, struct, olefile\n"
        "o = olefile.OleFileIO(sys.argv[1])\n"
        "for e in sorted(o.listdir(streams=True, storages=False)):\n"
        "    p = '/'.join(e)\n"
        "    if p not in ('FileHeader', 'AuditTrail'): print('S', p, o.openstream(p).read().hex())\n"
        "h = o.openstream('FileHeader').read()\n"
        "kind, version = struct.unpack_from('<HH', h, 34)\n"
        "pos, texts = 40, []\n"
        "for i in range(3):\n"
        "    n, = struct.unpack_from('<I', h, pos); texts.append(h[pos+4:pos+4+n].decode()); pos += 4 + n\n"
        "print('kind', kind, 'version', version)\n"
        "print('creator', texts[0]); print('changer', texts[1]); print('desc', texts[2])\n"
        "print('audit', struct.unpack_from('<I', o.openstream('AuditTrail').read(), 0)[0])\n";
    std::string file = path + ".py";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // script before Python reads it.
    std::ofstream(file) << script;
    // Joining stderr to the output puts a Python traceback into the compared text. The single
    // quotes cope with spaces, but not with a quote inside the path.
    return run("/usr/bin/python3 '" + file + "' '" + path + "' 2>&1");
}

// ASSERT_EQ needs a void function and leaves only this helper, so after a failure the calling test
// carries on.
void writeStream(zx::IStorage* parent, const char* name, const std::string& bytes) {
    zx::StgRef<zx::IStream> s;
    ASSERT_EQ(parent->CreateStream(name, zx::STGM_CREATE | zx::STGM_READWRITE | zx::STGM_SHARE_EXCLUSIVE, s.put()),
              S_OK);
    ULONG n = 0;
    ASSERT_EQ(s->Write(bytes.data(), static_cast<ULONG>(bytes.size()), &n), S_OK);
}

// The order of the members matters: path needs dir, path16 needs path, and m, declared last, is
// released before the temporary folders go away.
class MethodHeader : public ::testing::Test {
protected:
    zx::test::TempRoot root;
    zx::test::TempDir dir;
    std::string path = dir.path() + "/m.meth";
    // This is a separate copy, so a test that changes path must also convert it again.
    std::u16string path16 = zx::toUtf16(path);
    ComPtr<IXInstMethod> m = makeMethod();

    // A new method file stamped by SaveAs.
    void makeStampedFile() {
        zx::StgRef<zx::IStorage> stg;
        ASSERT_EQ(zx::StgCreateDocfile(path, zx::STGM_CREATE | zx::STGM_READWRITE | zx::STGM_SHARE_EXCLUSIVE,
                                       stg.put()),
                  S_OK);
        ASSERT_EQ(m->SaveAs(arg(stg.get())), S_OK);
        ASSERT_EQ(m->Close(), S_OK);
    }
};

// The method plug-in's order: attach to the open file, write the own
// sub-storage, release the storage, then save the host's part.
TEST_F(MethodHeader, PluginOrderKeepsHeaderAndStreams) {
    makeStampedFile();
    {
        zx::StgRef<zx::IStorage> stg;
        ASSERT_EQ(zx::StgOpenStorage(path, zx::STGM_READWRITE | zx::STGM_SHARE_EXCLUSIVE, stg.put()), S_OK);
        ASSERT_EQ(m->Open3(arg(stg.get())), S_OK);
        // Declared after stg, so it is released first and the child does not outlive its parent
        // storage.
        zx::StgRef<zx::IStorage> sub;
        ASSERT_EQ(stg->CreateStorage("Velorin", zx::STGM_CREATE | zx::STGM_READWRITE | zx::STGM_SHARE_EXCLUSIVE,
                                     sub.put()),
                  S_OK);
        writeStream(sub.get(), "Method", "abc\x01\x02");
    }  // the plug-in's storage is released here
    ASSERT_EQ(m->Save(), S_OK);
    ASSERT_EQ(m->Save(), S_OK);  // repeated while attached
    ASSERT_EQ(m->Close(), S_OK);

    std::string user = hostfile::UserLogonName();
    // The whole text is compared, so an extra stream or a lost one fails as well. SaveAs and both
    // saves ran as one user, hence the same creator and changer.
    EXPECT_EQ(oleView(path), "S Velorin/Method 6162630102\n"
                             "kind 256 version 1\n"
                             "creator " + user + "\nchanger " + user + "\n"
                             "desc Created using Rellix method interface\n"
                             "audit 0\n");
    // And it opens again by name.
    EXPECT_EQ(m->Open2(path16.data()), S_OK);
    EXPECT_EQ(m->Save(), S_OK);
}

TEST_F(MethodHeader, AttachFailuresLeaveNothingAttached) {
    std::u16string missing = zx::toUtf16(dir.path() + "/none.meth");
    // Its data() is a valid pointer to a terminator, so this case differs from the null name and
    // expects another error.
    std::u16string empty;
    std::string notCompound = dir.path() + "/plain.meth";
    std::ofstream(notCompound) << "no compound file";
    std::u16string notCompound16 = zx::toUtf16(notCompound);
    // A compound file whose host header is damaged.
    std::string damaged = dir.path() + "/damaged.meth";
    {
        zx::StgRef<zx::IStorage> stg;
        ASSERT_EQ(zx::StgCreateDocfile(damaged, zx::STGM_CREATE | zx::STGM_READWRITE | zx::STGM_SHARE_EXCLUSIVE,
                                       stg.put()),
                  S_OK);
        // These 7 bytes end well before byte 34, where the fixed header fields begin.
        writeStream(stg.get(), "FileHeader", "garbage");
    }
    std::u16string damaged16 = zx::toUtf16(damaged);
    // A compound file without a host header is new to the host.
    std::string fresh = dir.path() + "/fresh.meth";
    {
        zx::StgRef<zx::IStorage> stg;
        ASSERT_EQ(zx::StgCreateDocfile(fresh, zx::STGM_CREATE | zx::STGM_READWRITE | zx::STGM_SHARE_EXCLUSIVE,
                                       stg.put()),
                  S_OK);
    }
    std::u16string fresh16 = zx::toUtf16(fresh);

    struct Case {
        const char* what;
        OLECHAR* name;
        HRESULT expected;
    } cases[] = {
        {"null name", nullptr, E_POINTER},
        {"empty name", empty.data(), E_INVALIDARG},
        {"missing file", missing.data(), HB_E_METHOD_MISSING},
        {"not a compound file", notCompound16.data(), HB_E_NO_METHOD},
        {"damaged host header", damaged16.data(), HB_E_METHOD_OPEN_13498},
        {"no host header yet", fresh16.data(), HB_E_METHOD_MISSING},
    };
    // One object goes through all the cases. Save after each failed Open2 shows that no attachment
    // was left behind.
    for (const Case& c : cases) {
        EXPECT_EQ(m->Open2(c.name), c.expected) << c.what;
        EXPECT_EQ(m->Save(), HB_E_NO_METHOD) << c.what;
    }
    EXPECT_EQ(m->Open3(nullptr), E_POINTER);
    EXPECT_EQ(m->SaveAs(nullptr), E_POINTER);
    EXPECT_EQ(m->Close(), S_OK);
    EXPECT_EQ(m->Close(), S_OK);
}

// Save and SaveAs that cannot reach the disk (their folder went away)
// answer a failure, never S_OK.
TEST_F(MethodHeader, SavesThatCannotWriteFail) {
    namespace fs = std::filesystem;
    std::string sub = dir.path() + "/gone";
    fs::create_directories(sub);
    path = sub + "/m.meth";
    path16 = zx::toUtf16(path);
    makeStampedFile();
    ASSERT_EQ(m->Open2(path16.data()), S_OK);
    // This storage is opened while its folder exists, so SaveAs later gets a valid object whose
    // file has gone.
    zx::StgRef<zx::IStorage> other;
    ASSERT_EQ(zx::StgCreateDocfile(sub + "/other.meth",
                                   zx::STGM_CREATE | zx::STGM_READWRITE | zx::STGM_SHARE_EXCLUSIVE, other.put()),
              S_OK);
    fs::remove_all(sub);
    EXPECT_EQ(m->Save(), E_FAIL);
    ComPtr<IXInstMethod> second = makeMethod();
    EXPECT_EQ(second->SaveAs(arg(other.get())), E_FAIL);
    EXPECT_EQ(second->Save(), HB_E_NO_METHOD);
    // Only the folder comes back, not the method file, so this Save starts without a file on disk.
    fs::create_directories(sub);
    EXPECT_EQ(m->Save(), S_OK);  // still attached, and saves once it can
}

}  // namespace
