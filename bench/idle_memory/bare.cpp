// The reference of the idle-memory benchmark: the least a Qt desktop
// service can be, an application object on the offscreen platform with a
// listening local socket and nothing else.

#include <QApplication>
#include <QDir>
#include <QLocalServer>
#include <QTextStream>

int main(int argc, char* argv[])
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    if (argc < 2)
        return 2;
    QLocalServer server;
    if (!server.listen(QString::fromLocal8Bit(argv[1])))
        return 1;
    QTextStream(stdout) << "listening" << Qt::endl;
    return QApplication::exec();
}
