// Data exchange between a dialog's controls and its members, with
// validation: what a dialog's DoDataExchange is written with.
//
// Rules:
//  - Loading (save false) writes each member into its control; saving reads
//    each control, checks it and only then writes the member.
//  - The first value that fails its check refuses the whole exchange: its
//    message is shown (a message box through prompts.h, titled with the
//    application's title), the focus goes to its control (its text
//    selected), every later exchange call does nothing and ok() answers
//    false. The members read before it keep their new values, later ones
//    their old; Dialog::OnOK then leaves the dialog open.
//  - Controls are found by control id among the dialog's children; a
//    control that is missing or of another kind fails the exchange quietly
//    (a program error, not the user's).
//  - Texts are counted in characters (UTF-16 code units); integers are
//    decimal with an optional sign and blanks around them.
#pragma once
#include <initializer_list>
#include <string>
#include <string_view>

class QAbstractButton;
class QLineEdit;
class QWidget;

namespace zx::gui {

class DataExchange {
public:
    DataExchange(QWidget* dialog, bool save);

    bool saving() const { return save_; }
    bool ok() const { return ok_; }

    // An edit's text; saving refuses more than maxChars characters (a
    // negative maxChars: any length).
    void text(int id, std::string& value, int maxChars = -1);
    // An edit's integer; saving refuses what is no integer or lies outside
    // min to max.
    void integer(int id, int& value, int min, int max);
    // A group of radio buttons: index is the position of the checked one in
    // ids; loading an index outside the group checks none, saving with none
    // checked leaves index as it was.
    void radio(std::initializer_list<int> ids, int& index);
    // A check box.
    void check(int id, bool& value);

    // Refuses the exchange with the dialog's own message, the focus on the
    // control of id (none for 0).
    void fail(int id, std::string_view message);

private:
    QWidget* control(int id);
    QLineEdit* edit(int id);
    QAbstractButton* button(int id);

    QWidget* dialog_;
    bool save_;
    bool ok_ = true;
};

}  // namespace zx::gui
