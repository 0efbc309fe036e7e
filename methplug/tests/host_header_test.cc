// Close with the host's header object registered: the plug-in's streams and
// the host's header both end up in the file, read back by an independent
// compound-file reader.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <fstream>

#include "corekit/MSStrings.h"
#include "corekit/StorageEnh.h"
#include "hostbridge/HostbridgeLib.h"
#include "instlink/MSME_Method.h"
#include "methplug/XVelorinMethZorvex.h"
#include "platform/base/prompt.h"
#include "platform/com/server.h"
#include "platform/storage/storage.h"
#include "platform/testkit/testkit.h"

using zx::com::Bstr;
using zx::com::ComPtr;

namespace {

// The test makes one method file with a header saved by the host's object and one without, changes
// a scan time in each through the plug-in and closes it with saving. A Python script then lists
// and decodes the streams without using the platform's storage code. The host's class has to be
// registered before the first file is made, since that file's header comes from it.
zx::com::ModuleLock gLock;

const char* kXml =
    "<INSTRUMENT_METHOD><DATA><FULL_SCANS><SINGLE_SCAN><FULL_SCAN><NAME>F</NAME><SCANTIME>0.50</SCANTIME>"
    "</FULL_SCAN></SINGLE_SCAN></FULL_SCANS></DATA></INSTRUMENT_METHOD>";

// Streams and storages of the file, with the host header's description.
std::string oleView(const std::string& path) {
    // In FileHeader three strings follow byte 40, each a 4-byte little-endian byte length and then
    // its text; t is overwritten each time, so the third is printed. For Data the first four bytes
    // are skipped and the rest is decoded as UTF-16.
    const std::string script =
        "import sys, struct, olefile\n"
        "o = olefile.OleFileIO(sys.argv[1])\n"
        "print(sorted('/'.join(e) for e in o.listdir(streams=True, storages=False)))\n"
        "if o.exists('FileHeader'):\n"
        "    h = o.openstream('FileHeader').read()\n"
        "    pos = 40\n"
        "    for i in range(3):\n"
        "        n, = struct.unpack_from('<I', h, pos); t = h[pos+4:pos+4+n].decode(); pos += 4 + n\n"
        "    print(t)\n"
        "d = o.openstream(['Pathmere Zorvex', 'Data']).read()\n"
        "print(d[4:].decode('utf-16-le'))\n";
    const std::string file = path + ".py";
    std::ofstream(file) << script;
    std::string out;
    // EXPECT rather than ASSERT, because a fatal assertion returns without a value and this
    // function returns a string.
    EXPECT_EQ(zx::test::runCommand("/usr/bin/python3 '" + file + "' '" + path + "'", &out), 0) << out;
    return out;
}

// Serves both cases: the stamped file already exists and gains the method's storage beside its
// header, while the plain file is created here.
void addMethod(const std::string& path) {
    std::string name;
    CMSStrings::GetStorageName(name);
    CStorageEnh storage;
    ASSERT_TRUE(storage.Open(path, name, true, false));
    CMSME_MethodFile file;
    file.SetXMLMethod(kXml);
    ASSERT_TRUE(file.Write(storage, true));
    storage.Close();
}

}  // namespace

TEST(HostHeader, CloseSavesTheHostPartAfterTheOwnStreams) {
    zx::test::TempRoot root;
    zx::test::TempDir dir;
    void* lib = dlopen(zx::com::moduleFilePath("Hostbridge.dll").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_TRUE(lib) << dlerror();
    auto reg = reinterpret_cast<HRESULT (*)()>(dlsym(lib, "DllRegisterServer"));
    ASSERT_TRUE(reg);
    ASSERT_EQ(reg(), S_OK);
    std::vector<std::string> boxes;
    // Every box is answered with OK and its text kept, so the test can demand at the end that
    // neither Close raised one.
    zx::prompt::setAnswerHook([&](const zx::prompt::Request& r) -> std::optional<int> {
        boxes.push_back(r.text);
        return zx::prompt::IDOK;
    });

    // A method file the host made (its header stamped) and one without a
    // header: the second is written as well, its missing header ignored.
    const std::string stamped = dir.path() + "/stamped.meth", plain = dir.path() + "/plain.meth";
    {
        // The block releases the storage and the header object before addMethod opens the same
        // path, because the storage is opened for exclusive use.
        ComPtr<IXInstMethod> header;
        ASSERT_EQ(zx::com::createInstance("Hostbridge.XInstMethod", nullptr, CLSCTX_ALL, IXInstMethod::iid,
                                          header.putVoid()),
                  S_OK);
        zx::StgRef<zx::IStorage> stg;
        ASSERT_EQ(zx::StgCreateDocfile(stamped, zx::STGM_CREATE | zx::STGM_READWRITE | zx::STGM_SHARE_EXCLUSIVE,
                                       stg.put()),
                  S_OK);
        // The interface takes the storage as a ULONG pointer, hence the cast.
        ASSERT_EQ(header->SaveAs(reinterpret_cast<ULONG*>(stg.get())), S_OK);
        ASSERT_EQ(header->Close(), S_OK);
    }
    addMethod(stamped);
    addMethod(plain);

    for (const std::string& path : {stamped, plain}) {
        SCOPED_TRACE(path);
        ComPtr<IXVelorinMethZorvex> m;
        ASSERT_EQ(zx::com::createObject<CXVelorinMethZorvex>(nullptr, &gLock, IXVelorinMethZorvex::iid,
                                                             m.putVoid()),
                  S_OK);
        ASSERT_EQ(m->Open(Bstr(path).get()), S_OK);
        ASSERT_EQ(m->put_ScanTime(2.5), S_OK);
        ASSERT_EQ(m->Close(1), S_OK);
        const std::string view = oleView(path);
        // The document started with 0.50, so 2.50 can only come from the put on scan 0, written
        // with two decimals.
        EXPECT_NE(view.find("<SCANTIME>2.50</SCANTIME>"), std::string::npos) << view;
        EXPECT_NE(view.find("'Pathmere Zorvex/Text'"), std::string::npos) << view;
        if (path == stamped) {
            // The script sorts the names, so these two stand side by side and one search finds
            // both. The plain file has no header to look for.
            EXPECT_NE(view.find("'AuditTrail', 'FileHeader'"), std::string::npos) << view;
        }
    }
    EXPECT_TRUE(boxes.empty());
    // The hook refers to the local boxes, so it is removed before that goes out of scope.
    zx::prompt::setAnswerHook({});
}
