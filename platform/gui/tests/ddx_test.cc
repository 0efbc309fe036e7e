// Data exchange with validation: loading, saving, and a refused exchange
// that shows its message, keeps the dialog open and focuses the field.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>
#include <QRadioButton>

#include "platform/gui/ddx.h"
#include "platform/gui/guitest.h"
#include "platform/gui/prompts.h"
#include "platform/gui/window.h"

using namespace zx::gui;

namespace {

struct Form : Dialog {
    // B has a higher id than C, so the order of the ids differs from the order in the radio list.
    // C has to be index 2 there, although 21 sorts before 22.
    enum { IDC_COUNT = 10, IDC_NAME = 11, IDC_A = 20, IDC_B = 22, IDC_C = 21, IDC_FLAG = 30 };
    Form() {
        // Returns the plain QWidget, so the callers cast back to the type they have just created.
        auto add = [this](QWidget* w, int id) {
            setControlId(w, id);
            return w;
        };
        count = static_cast<QLineEdit*>(add(new QLineEdit(this), IDC_COUNT));
        name = static_cast<QLineEdit*>(add(new QLineEdit(this), IDC_NAME));
        // Qt makes radio buttons with the same parent exclude each other, so checking C in a test
        // also unchecks B.
        add(new QRadioButton("A", this), IDC_A);
        add(new QRadioButton("B", this), IDC_B);
        add(new QRadioButton("C", this), IDC_C);
        add(new QCheckBox("Flag", this), IDC_FLAG);
    }
    bool DoDataExchange(bool save) override {
        DataExchange dx(this, save);
        // The order of the exchanges matters: once the count is refused, the name after it is not
        // taken, and the tests rely on that.
        dx.integer(IDC_COUNT, m_count, 1, 64);
        dx.text(IDC_NAME, m_name, 8);
        dx.radio({IDC_A, IDC_B, IDC_C}, m_choice);
        dx.check(IDC_FLAG, m_flag);
        return dx.ok();
    }
    // Gives null for a control that is no button, such as the two edits. The tests use the result
    // unchecked and so pass only ids of buttons.
    QAbstractButton* button(int id) const { return qobject_cast<QAbstractButton*>(GetDlgItem(id)); }

    QLineEdit* count;
    QLineEdit* name;
    int m_count = 5;
    std::string m_name = "abc";
    int m_choice = 1;
    bool m_flag = true;
};

struct DdxFixture : ::testing::Test {
    void SetUp() override {
        // The hook holds the fixture's address, which is why TearDown removes it. Prompts of other
        // kinds are answered with IDOK too, but not recorded.
        setAnswerHook([this](const Prompt& p) -> std::optional<Answer> {
            if (p.kind == Prompt::Kind::MessageBox) messages.push_back(p.text);
            return Answer::with(IDOK);
        });
    }
    void TearDown() override { setAnswerHook({}); }
    std::vector<std::string> messages;
};

}  // namespace

TEST_F(DdxFixture, LoadsMembersIntoControlsAndSavesThemBack) {
    Form f;
    ASSERT_TRUE(f.UpdateData(false));
    EXPECT_EQ(f.count->text().toStdString(), "5");
    EXPECT_EQ(f.name->text().toStdString(), "abc");
    EXPECT_FALSE(f.button(Form::IDC_A)->isChecked());
    EXPECT_TRUE(f.button(Form::IDC_B)->isChecked()) << "index 1 is the second id given";
    EXPECT_TRUE(f.button(Form::IDC_FLAG)->isChecked());

    // Both entries sit on their limits: 64 is the largest count, here with spaces to be trimmed,
    // and the name has exactly eight characters.
    f.count->setText(" 64 ");
    f.name->setText("12345678");
    f.button(Form::IDC_C)->setChecked(true);
    f.button(Form::IDC_FLAG)->setChecked(false);
    ASSERT_TRUE(f.UpdateData(true));
    EXPECT_EQ(f.m_count, 64);
    EXPECT_EQ(f.m_name, "12345678");
    EXPECT_EQ(f.m_choice, 2);
    EXPECT_FALSE(f.m_flag);
    EXPECT_TRUE(messages.empty());

    // An index outside the group checks none; saving then keeps the index.
    f.m_choice = 3;
    // C is still checked from the save above, so this load has to clear a button and not merely
    // leave the group alone.
    ASSERT_TRUE(f.UpdateData(false));
    for (int id : {Form::IDC_A, Form::IDC_B, Form::IDC_C}) EXPECT_FALSE(f.button(id)->isChecked()) << id;
    ASSERT_TRUE(f.UpdateData(true));
    EXPECT_EQ(f.m_choice, 3);
}

TEST_F(DdxFixture, RefusedValuesShowTheirMessageAndKeepTheMember) {
    // 99999999999 does not fit a 32-bit int and is reported as no integer, not as out of range.
    // The name is refused only in the row with nine characters; in the other refused rows the
    // exchange stops at the count.
    struct Case {
        const char* count;
        const char* name;
        const char* message;  // null: accepted
    } cases[] = {
        {"1", "", nullptr},
        {"0", "x", "Please enter an integer between 1 and 64."},
        {"65", "x", "Please enter an integer between 1 and 64."},
        {"-3", "x", "Please enter an integer between 1 and 64."},
        {"", "x", "Please enter an integer."},
        {"12a", "x", "Please enter an integer."},
        {"1.5", "x", "Please enter an integer."},
        {"99999999999", "x", "Please enter an integer."},
        {"7", "123456789", "Please enter no more than 8 characters."},
        {"7", "äöüäöüäö", nullptr},  // eight characters, sixteen bytes
    };
    for (const auto& c : cases) {
        // A fresh form for each row, so that no text, focus or member carries over from a refused
        // one.
        Form f;
        messages.clear();
        f.count->setText(c.count);
        f.name->setText(QString::fromUtf8(c.name));
        f.m_count = 5;
        f.m_name = "old";
        const bool ok = f.UpdateData(true);
        EXPECT_EQ(ok, c.message == nullptr) << c.count << " " << c.name;
        if (c.message) {
            EXPECT_EQ(messages, std::vector<std::string>{c.message}) << c.count;
            EXPECT_EQ(f.m_name, "old") << "nothing after the refused value is taken";
        } else {
            EXPECT_TRUE(messages.empty());
            EXPECT_EQ(f.m_name, c.name);
        }
    }
}

// OK with a refused value: the message, the dialog still open, the focus on
// the field.
TEST_F(DdxFixture, RefusedExchangeKeepsTheDialogOpenWithTheFocusOnTheField) {
    Form f;
    f.show();
    // QApplication::focusWidget() reports a widget only in the active window, so the form is shown
    // and activated before the focus is checked.
    QApplication::setActiveWindow(&f);
    QCoreApplication::processEvents();
    f.count->setText("65");
    // The focus starts on the other field, so finding it on the count later proves that the
    // refusal moved it.
    f.name->setFocus();
    f.OnOK();
    QCoreApplication::processEvents();
    EXPECT_TRUE(f.isVisible());
    EXPECT_EQ(f.result(), 0);
    EXPECT_EQ(messages, std::vector<std::string>{"Please enter an integer between 1 and 64."});
    EXPECT_EQ(QApplication::focusWidget(), f.count);
    // The refused text is selected as a whole, so typing replaces it.
    EXPECT_EQ(f.count->selectedText().toStdString(), "65");
    f.count->setText("64");
    f.OnOK();
    // The same dialog accepts a second OK: 64 is within 1 to 64, and the result changes from 0 to
    // IDOK.
    EXPECT_EQ(f.result(), IDOK);
}

TEST_F(DdxFixture, OwnRefusalFocusesItsField) {
    struct Checked : Form {
        bool DoDataExchange(bool save) override {
            DataExchange dx(this, save);
            dx.text(IDC_NAME, m_name);
            // saving() keeps a mere load of an empty name from being refused, and ok() keeps this
            // check silent when an earlier exchange has already failed. The check must follow
            // text(), which fills m_name.
            if (dx.saving() && dx.ok() && m_name.empty()) dx.fail(IDC_NAME, "Invalid file name: empty file name.\n");
            dx.integer(IDC_COUNT, m_count, 1, 64);
            return dx.ok();
        }
    } f;
    f.show();
    QApplication::setActiveWindow(&f);
    f.name->setText("");
    // "bad" would be refused as well, but the name has failed first, so the integer exchange adds
    // no message and does not take the focus back to the count.
    f.count->setText("bad");
    f.count->setFocus();
    EXPECT_FALSE(f.UpdateData(true));
    EXPECT_EQ(messages, std::vector<std::string>{"Invalid file name: empty file name.\n"}) << "only the first refusal";
    EXPECT_EQ(QApplication::focusWidget(), f.name);
}
