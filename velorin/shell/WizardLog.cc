/*
 * Keeps a wizard page's log as one string and rebuilds the box from it after each line added or
 * taken out. The string keeps "\r\n" between lines; the box gets a copy with "\n".
 */
#include "velorin/shell/WizardLog.h"

#include <QPlainTextEdit>
#include <QScrollBar>

#include "platform/gui/window.h"

CWizardLog::CWizardLog(QWidget* parent, int controlId) : m_pBox(new QPlainTextEdit(parent)) {
    m_pBox->setReadOnly(true);
    m_pBox->setMinimumSize(440, 220);
    zx::gui::setControlId(m_pBox, controlId);
}

void CWizardLog::AppendLine(const std::string& text) {
    if (!m_strText.empty()) m_strText += "\r\n";
    m_strText += text;
    Show();
}

bool CWizardLog::RemoveLast(const std::string& text) {
    // As AppendLine wrote it after the line before it.
    const std::string appended = "\r\n" + text;
    const size_t at = m_strText.rfind(appended);
    // An empty text would match a bare line break, so it is refused.
    if (text.empty() || at == std::string::npos) return false;
    m_strText.erase(at, appended.size());
    Show();
    return true;
}

void CWizardLog::Show() {
    QString shown = QString::fromStdString(m_strText);
    shown.replace("\r\n", "\n");
    m_pBox->setPlainText(shown);
    // Setting the whole text moves the view to the top, hence the scroll.
    m_pBox->verticalScrollBar()->setValue(m_pBox->verticalScrollBar()->maximum());
}

void CWizardLog::Clear() {
    m_strText.clear();
    m_pBox->clear();
}
