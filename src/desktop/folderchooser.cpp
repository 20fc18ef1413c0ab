/*
 * Wraps the folder dialog with a one-shot queued answer: chooseFolder counts every call, and when
 * an answer is queued it consumes and returns it instead of opening the dialog.
 */
#include "folderchooser.h"

#include <QFileDialog>

#include <utility>

namespace {
bool s_hasNextAnswer = false;
QString s_nextAnswer;
int s_questionsAsked = 0;
} // namespace

QString FolderChooser::chooseFolder(QWidget* parent, const QString& title, const QString& startDir)
{
    ++s_questionsAsked;
    if (s_hasNextAnswer) {
        s_hasNextAnswer = false;
        return std::exchange(s_nextAnswer, QString());
    }
    return QFileDialog::getExistingDirectory(parent, title, startDir);
}

void FolderChooser::setNextAnswer(const QString& path)
{
    s_hasNextAnswer = true;
    s_nextAnswer = path;
}

bool FolderChooser::hasNextAnswer()
{
    return s_hasNextAnswer;
}

int FolderChooser::questionsAsked()
{
    return s_questionsAsked;
}
