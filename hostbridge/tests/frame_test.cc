// The calling frame that every member of the bridge's objects goes through.
#include <gtest/gtest.h>

#include <stdexcept>

#include "hostbridge/Frame.h"
#include "hostbridge/HostbridgeLib.h"

using namespace hostbridge;

namespace {

// A member in the shape the bridge's members take: an object state, a
// current selection, a text out-parameter, a number out-parameter and an
// index value.
struct FakeRawFile {
    // The test fills the first three flags by position, so reordering them would silently change
    // what each case means.
    bool open = true;
    bool controller = true;
    bool libraryThrows = false;
    int calls = 0;

    // The chain names its checks from the last that counts to the first: the state outranks the
    // selection, then come the pointers, and the index value is last. With index 0 and a null size
    // the answer is therefore E_POINTER, while a closed object gives HB_E_NO_RAWFILE whatever else
    // is wrong.
    HRESULT GetText(LONG index, BSTR* text, LONG* size) {
        return Frame()
            .value(index >= 1 && index <= 10)
            .out(size)
            .out(text)
            .selection(controller, HB_E_NO_CONTROLLER)
            .state(open, HB_E_NO_RAWFILE)
            .run([&] {
                // Counted before the throw, so a case where the library throws still shows one
                // call. The throw in turn comes before either out-parameter is written.
                ++calls;
                if (libraryThrows) throw std::runtime_error("host library failure");
                *text = zx::com::allocBstr(std::string_view("scan text"));
                *size = 9;
                return S_OK;
            });
    }
};

}  // namespace

TEST(Frame, ChecksInOrderThenWorkUnderTheHandler) {
    BSTR taken = zx::com::allocBstr(std::string_view("caller's"));
    struct Case {
        const char* what;
        bool open, controller, throws;
        LONG index;
        // textPtr says whether an address is passed at all, textFilled whether the variable behind
        // it already holds a string.
        bool textPtr, textFilled, sizePtr;
        HRESULT expect;
    };
    // Rows with several faults at once pin the order of the checks; rows with a single fault pin
    // the code it gives.
    const Case cases[] = {
        {"works", true, true, false, 5, true, false, true, S_OK},
        {"closed object", false, true, false, 5, true, false, true, HB_E_NO_RAWFILE},
        {"closed wins over all", false, false, false, 0, false, true, false, HB_E_NO_RAWFILE},
        {"no selection", true, false, false, 5, true, false, true, HB_E_NO_CONTROLLER},
        {"no selection before pointers", true, false, false, 0, false, false, true, HB_E_NO_CONTROLLER},
        {"null text out-pointer", true, true, false, 5, false, false, true, E_POINTER},
        {"null number out-pointer", true, true, false, 5, true, false, false, E_POINTER},
        {"pointer before value", true, true, false, 0, true, false, false, E_POINTER},
        {"index out of range", true, true, false, 11, true, false, true, E_INVALIDARG},
        {"text out-parameter not empty", true, true, false, 5, true, true, true, E_INVALIDARG},
        {"library exception", true, true, true, 5, true, false, true, E_FAIL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeRawFile f{c.open, c.controller, c.throws};
        BSTR text = c.textFilled ? taken : nullptr;
        LONG size = -1;
        HRESULT hr = f.GetText(c.index, c.textPtr ? &text : nullptr, c.sizePtr ? &size : nullptr);
        EXPECT_EQ(hr, c.expect);
        EXPECT_EQ(f.calls, (c.expect == S_OK || c.throws) ? 1 : 0);  // work runs only after every check
        if (hr == S_OK) {
            EXPECT_EQ(zx::com::bstrToUtf8(text), "scan text");
            EXPECT_EQ(size, 9);
            // On success the caller owns the new string. In the other branch text may be taken
            // itself, which later rows reuse, so that one is freed once after the loop.
            SysFreeString(text);
        } else {
            // A failing member leaves the caller's out-parameters alone.
            EXPECT_EQ(text, c.textFilled ? taken : nullptr);
            EXPECT_EQ(size, -1);
        }
    }
    EXPECT_EQ(zx::com::bstrToUtf8(taken), "caller's");
    SysFreeString(taken);
}

TEST(Frame, FileNameArguments) {
    zx::com::Bstr empty(std::string_view(""));
    zx::com::Bstr name(std::string_view("C:\\Data\\run.raw"));
    // A null name and an empty one get different codes. The test creates no file for the last
    // name, so its S_OK does not show that the file exists.
    EXPECT_EQ(Frame().fileName(nullptr).run([] { return S_OK; }), E_POINTER);
    EXPECT_EQ(Frame().fileName(empty.get()).run([] { return S_OK; }), E_INVALIDARG);
    EXPECT_EQ(Frame().fileName(name.get()).run([] { return S_OK; }), S_OK);
}
