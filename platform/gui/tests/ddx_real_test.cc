// Numbers in data exchange: written and read in the "C" locale whatever
// the process runs in; what is no number or lies outside the range is
// refused with its message.
#include <gtest/gtest.h>

#include <QLineEdit>

#include "platform/gui/ddx.h"
#include "platform/gui/guitest.h"
#include "platform/gui/prompts.h"
#include "platform/gui/window.h"

using namespace zx::gui;

namespace {

// Loading writes m_time into the edit and saving reads it back, both through the one
// DoDataExchange. The starting 2.5 has a fraction, so the first load shows which decimal sign is
// written.
struct TimeForm : Dialog {
    enum { IDC_TIME = 10 };
    TimeForm() {
        edit = new QLineEdit(this);
        setControlId(edit, IDC_TIME);
    }
    bool DoDataExchange(bool save) override {
        DataExchange dx(this, save);
        dx.real(IDC_TIME, m_time, 0, 9999);
        return dx.ok();
    }
    QLineEdit* edit;
    double m_time = 2.5;
};

TEST(DataExchangeReal, NumbersInTheCLocaleWithinTheirRange) {
    std::vector<std::string> messages;
    // Answers every prompt at once, so a refusal needs no user. The lambda holds a reference to
    // the local messages and has to be taken out before the test returns.
    setAnswerHook([&](const Prompt& p) -> std::optional<Answer> {
        messages.push_back(p.text);
        return Answer::with(IDOK);
    });
    TimeForm f;
    ASSERT_TRUE(f.UpdateData(false));
    EXPECT_EQ(f.edit->text().toStdString(), "2.5");
    // 0 and 9999 are the ends of the range and both are accepted. "1,5" is no number here,
    // whatever sign the process's locale uses.
    struct Case {
        const char* text;
        bool ok;
        double value;
        const char* message;
    } cases[] = {
        {" 1.25 ", true, 1.25, nullptr},
        {"0", true, 0, nullptr},
        {"9999", true, 9999, nullptr},
        {"10000", false, 0, "Please enter a number between 0 and 9999."},
        {"-0.5", false, 0, "Please enter a number between 0 and 9999."},
        {"1,5", false, 0, "Please enter a number."},
        {"", false, 0, "Please enter a number."},
        {"nan", false, 0, "Please enter a number."},
        {"12abc", false, 0, "Please enter a number."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        messages.clear();
        // No case enters 7, so a refused text such as "10000" must leave exactly this value
        // behind.
        f.m_time = 7;
        f.edit->setText(c.text);
        EXPECT_EQ(f.UpdateData(true), c.ok);
        EXPECT_EQ(f.m_time, c.ok ? c.value : 7.0);
        if (c.message) {
            EXPECT_EQ(messages, (std::vector<std::string>{c.message}));
        } else {
            EXPECT_TRUE(messages.empty());
        }
    }
    setAnswerHook({});
}

}  // namespace
