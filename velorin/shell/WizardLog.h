// The text box of a wizard page that shows a job's lines: the page keeps
// the text as the system writes it (lines joined by "\r\n", as the status
// log stores it) and the box shows it with its end in view.
#pragma once
#include <string>

class QPlainTextEdit;
class QWidget;

class CWizardLog {
public:
    // A read-only multi-line box under parent with the control id.
    CWizardLog(QWidget* parent, int controlId);
    QPlainTextEdit* Box() const { return m_pBox; }
    // Appends a line ("\r\n" first unless the text is empty).
    void AppendLine(const std::string& text);
    const std::string& Text() const { return m_strText; }
    // Takes the last line with that text (after another line) out again:
    // a word of advice that no longer holds. False when there is none.
    bool RemoveLast(const std::string& text);
    void Clear();

private:
    void Show();
    QPlainTextEdit* m_pBox;
    std::string m_strText;
};
