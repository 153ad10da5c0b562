// Records the messages the program logs (level and text, as the Qt message stream composed them),
// while passing them on to the handler that was installed before.
#pragma once

#include <QElapsedTimer>
#include <QMutex>
#include <QString>
#include <QStringList>
#include <QVector>
#include <QtGlobal>

class LogCapture {
public:
    struct Line {
        QtMsgType type;
        QString text;
        qint64 elapsedMs = 0;  // since the first capture of the process
    };

    LogCapture() { install(this); }
    ~LogCapture() { install(nullptr); }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    void clear()
    {
        QMutexLocker lock(&m_mutex);
        m_lines.clear();
    }

    QVector<Line> lines() const
    {
        QMutexLocker lock(&m_mutex);
        return m_lines;
    }

    QStringList texts() const
    {
        QStringList out;
        for (const Line &line : lines())
            out.append(line.text);
        return out;
    }

    // How many lines of this level have exactly this text.
    int count(QtMsgType type, const QString &text) const
    {
        int n = 0;
        for (const Line &line : lines()) {
            if (line.type == type && line.text == text)
                ++n;
        }
        return n;
    }

    bool contains(const QString &part) const
    {
        for (const Line &line : lines()) {
            if (line.text.contains(part))
                return true;
        }
        return false;
    }

private:
    static LogCapture *&current()
    {
        static LogCapture *capture = nullptr;
        return capture;
    }
    static QElapsedTimer &clock()
    {
        static QElapsedTimer timer = [] {
            QElapsedTimer t;
            t.start();
            return t;
        }();
        return timer;
    }
    static QtMessageHandler &previous()
    {
        static QtMessageHandler handler = nullptr;
        return handler;
    }
    static void handle(QtMsgType type, const QMessageLogContext &context, const QString &text)
    {
        if (LogCapture *capture = current()) {
            QMutexLocker lock(&capture->m_mutex);
            capture->m_lines.append({type, text, clock().elapsed()});
        }
        if (previous())
            previous()(type, context, text);
    }
    static void install(LogCapture *capture)
    {
        if (capture) {
            current() = capture;
            previous() = qInstallMessageHandler(handle);
        } else {
            qInstallMessageHandler(previous());
            current() = nullptr;
        }
    }

    mutable QMutex m_mutex;
    QVector<Line> m_lines;
};
