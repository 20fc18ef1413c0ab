#pragma once

#include <QString>

class QWidget;

/**
 * Asks the user for a folder. Tests queue the answer of the next question
 * with setNextAnswer(), so no modal dialog ever blocks them; an empty
 * answer stands for a cancelled chooser.
 */
class FolderChooser
{
public:
    /** The chosen folder, or an empty string when the user cancelled. */
    static QString chooseFolder(QWidget* parent, const QString& title, const QString& startDir);

    /** Makes the next chooseFolder() return @p path without showing anything. */
    static void setNextAnswer(const QString& path);
    /** Whether an answer is still queued. */
    static bool hasNextAnswer();
    /** How many questions were asked since the process started. */
    static int questionsAsked();
};
