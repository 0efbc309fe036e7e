/*
 * Checks how CWebWnd keeps a method in the instrument's sub-storage of a compound file. One test
 * saves the app's XML, lists the streams with the Python olefile reader and loads the method back;
 * the other loads from an empty sub-storage and then tries to save. The XML travels through
 * app.m_methodXml, which the window shares with the test. A written file is closed before it is
 * listed, so that the outside reader sees finished content.
 */
#include <gtest/gtest.h>

#include "corekit/MSStrings.h"
#include "methodpad/ui/WebWnd.h"
#include "platform/gui/guitest.h"
#include "platform/storage/storage.h"
#include "platform/testkit/testkit.h"

namespace {

const char* kMethod = "<INSTRUMENT_METHOD><CONFIGURATION><TUNE_FILE>a.tun</TUNE_FILE></CONFIGURATION></INSTRUMENT_METHOD>";

// A method file with the instrument's sub-storage, open read-write.
struct MethodFile {
    std::string path;
    zx::IStorage* root = nullptr;
    zx::IStorage* sub = nullptr;
    explicit MethodFile(const std::string& p) : path(p) {
        EXPECT_EQ(zx::StgCreateDocfile(path, zx::STGM_CREATE | zx::STGM_READWRITE | zx::STGM_SHARE_EXCLUSIVE, &root),
                  S_OK);
        std::string name;
        CMSStrings::GetStorageName(name);
        EXPECT_EQ(root->CreateStorage(name, zx::STGM_CREATE | zx::STGM_READWRITE | zx::STGM_SHARE_EXCLUSIVE, &sub),
                  S_OK);
    }
    // Releases the child before its root and nulls both, so the destructor can run after an
    // explicit close without a second Release.
    void close() {
        if (sub) sub->Release();
        if (root) root->Release();
        sub = root = nullptr;
    }
    ~MethodFile() { close(); }
};

// The streams of the instrument's sub-storage as an independent reader lists them.
std::string streams(const std::string& path) {
    std::string name, out;
    CMSStrings::GetStorageName(name);
    // Each olefile entry is a path list: e[0] is the storage, e[1] the stream. Sorting makes the
    // text comparable, such as ['Data', 'Text'], or [] for none.
    zx::test::runCommand("/usr/bin/python3 -c \"import olefile,sys; f=olefile.OleFileIO(sys.argv[1]); "
                         "print(sorted(e[1] for e in f.listdir() if e[0]==sys.argv[2]))\" '" +
                             path + "' '" + name + "'",
                         &out);
    return out;
}

}  // namespace

TEST(EditorWindowStorage, SaveWritesDataAndTextAndLoadReadsThemBack) {
    zx::test::TempRoot root;
    zx::test::TempDir dir;
    CMethodpadApp app;
    CWebWnd wnd(app);
    app.m_methodXml = kMethod;
    zx::gui::sendMessage(&wnd, UWM_XML_MODIFIED());
    EXPECT_TRUE(wnd.IsModified());
    {
        // The block ends before the listing, so the destructor has released the exclusively opened
        // file by then.
        MethodFile file(dir.path() + "/m.met");
        EXPECT_EQ(wnd.SaveMethod(file.sub), S_OK);
        EXPECT_FALSE(wnd.IsModified());
    }
    EXPECT_EQ(streams(dir.path() + "/m.met"), "['Data', 'Text']\n");

    // Emptied so that the later comparison can succeed only with XML that came from the file.
    app.m_methodXml.clear();
    zx::IStorage* rootStg = nullptr;
    ASSERT_EQ(zx::StgOpenStorage(dir.path() + "/m.met", zx::STGM_READ | zx::STGM_SHARE_DENY_WRITE, &rootStg), S_OK);
    std::string name;
    CMSStrings::GetStorageName(name);
    zx::IStorage* sub = nullptr;
    ASSERT_EQ(rootStg->OpenStorage(name, zx::STGM_READ | zx::STGM_SHARE_EXCLUSIVE, &sub), S_OK);
    EXPECT_EQ(wnd.LoadMethod(sub), S_OK);
    EXPECT_EQ(app.m_methodXml, kMethod);
    EXPECT_TRUE(wnd.IsOpenPending());
    EXPECT_FALSE(wnd.IsModified());
    sub->Release();
    rootStg->Release();
}

// A storage without a readable method is reported as a failure and the
// previous method is dropped, so saving cannot write it into the new file.
TEST(EditorWindowStorage, FailedLoadIsReportedAndDropsThePreviousMethod) {
    zx::test::TempRoot root;
    zx::test::TempDir dir;
    CMethodpadApp app;
    CWebWnd wnd(app);
    app.m_methodXml = kMethod;
    MethodFile file(dir.path() + "/empty.met");  // no "Data" stream
    EXPECT_EQ(wnd.LoadMethod(file.sub), E_FAIL);
    EXPECT_TRUE(app.m_methodXml.empty());
    EXPECT_FALSE(wnd.IsOpenPending());
    EXPECT_EQ(wnd.SaveMethod(file.sub), E_FAIL);
    file.close();
    EXPECT_EQ(streams(dir.path() + "/empty.met"), "[]\n");
}
