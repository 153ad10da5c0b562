// Control commands on the machine as a whole: the trace of the calls the program made, and a
// report of the machine written when the program ends, for a look at what its shutdown left.
#include "commandargs.h"
#include "commandregistry.h"
#include "controlserver.h"

#include "../machine.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMutex>
#include <QSaveFile>

namespace sim::control {
namespace {

const Registration trace{"trace", "<function> [last N]",
                         "the calls of one platform function the program made (\"IPolicyConfig::SetEndpointVisibility\"), oldest first",
                         [](const CommandArgs &args) {
                             args.expect(1, 2);
                             const QString function = args.text(0);
                             // At most the last N calls are returned, where N lies between 1 and
                             // 100000 and defaults to 1000.
                             const int last = args.has(1) ? args.integer(1, 1, 100000) : 1000;
                             const QVector<TraceRecord> calls = Machine::instance().trace().calls(function);
                             QJsonArray out;
                             // The start index is max(0, size − last): with 2500 calls and last
                             // 1000 it runs from 1500 to 2499, and with 300 calls it runs from 0.
                             for (qsizetype i = qMax<qsizetype>(0, calls.size() - last); i < calls.size(); ++i) {
                                 const TraceRecord &r = calls.at(i);
                                 out.append(QJsonObject{{QStringLiteral("args"), r.args},
                                                        {QStringLiteral("result"), qint64(r.result)},
                                                        {QStringLiteral("timeMs"), qint64(r.timeMs)}});
                             }
                             // count is taken from the trace on its own, so it can exceed the
                             // number of calls listed when last trims the list.
                             return QJsonObject{{QStringLiteral("function"), function},
                                                {QStringLiteral("count"), Machine::instance().trace().count(function)},
                                                {QStringLiteral("calls"), out}};
                         }};

// reportMutex guards reportFiles, which the exit-report command adds to and writeExitReports reads
// and then clears.
QMutex reportMutex;
QStringList reportFiles;

// When the application object goes, after the program's own shutdown: the answers of "list",
// "sessions" and "packets", one object per file.
void writeExitReports()
{
    // Each section is the answer a client would get: a compact {"command": "list"} request, and
    // likewise for the others, goes through ControlServer::answer, and its answer is parsed back
    // into an object.
    QMutexLocker lock(&reportMutex);
    QJsonObject report;
    for (const char *command : {"list", "sessions", "packets"}) {
        const QByteArray answer = ControlServer::answer(
            QJsonDocument(QJsonObject{{QStringLiteral("command"), QLatin1String(command)}}).toJson(QJsonDocument::Compact));
        report.insert(QLatin1String(command), QJsonDocument::fromJson(answer).object());
    }
    // The same report goes into every registered file. QSaveFile writes to a temporary file and
    // commit puts it in place; a file that cannot be opened is skipped without any error.
    for (const QString &path : qAsConst(reportFiles)) {
        QSaveFile f(path);
        if (f.open(QIODevice::WriteOnly)) {
            f.write(QJsonDocument(report).toJson(QJsonDocument::Compact) + '\n');
            f.commit();
        }
    }
    // Clearing the list lets a later exit-report register the routine again.
    reportFiles.clear();
}

const Registration exitReport{"exit-report", "<file.json>",
                              "when the program ends, writes the endpoints, sessions and driver packets it left into the file",
                              [](const CommandArgs &args) {
                                  args.expect(1, 1);
                                  const QString path = args.path(0);
                                  // Opening with Truncate tests now that the path is writable and
                                  // empties the file, so a bad path fails at once rather than
                                  // unnoticed at exit.
                                  QFile probe(path);
                                  if (!probe.open(QIODevice::WriteOnly | QIODevice::Truncate))
                                      args.fail(QStringLiteral("cannot write %1").arg(path));
                                  probe.close();
                                  QMutexLocker lock(&reportMutex);
                                  // The routine is registered only when the list is empty, so
                                  // however many files there are, writeExitReports runs once and
                                  // writes them all.
                                  if (reportFiles.isEmpty())
                                      qAddPostRoutine(writeExitReports);
                                  // A path that is already listed is not added again, so it is
                                  // written only once.
                                  if (!reportFiles.contains(path))
                                      reportFiles << path;
                                  return QJsonObject{{QStringLiteral("file"), path}};
                              }};

} // namespace
} // namespace sim::control
