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

    // A copy of its own, sharing no buffer with the list that other threads append to.
    QVector<Line> lines() const
    {
        QMutexLocker lock(&m_mutex);
        return QVector<Line>(m_lines.cbegin(), m_lines.cend());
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
    // Guards the current capture and the previous handler: other threads log while a test installs
    // or removes its capture.
    static QMutex &installMutex()
    {
        static QMutex mutex;
        return mutex;
    }
    static void handle(QtMsgType type, const QMessageLogContext &context, const QString &text)
    {
        QtMessageHandler next = nullptr;
        {
            QMutexLocker guard(&installMutex());
            if (LogCapture *capture = current()) {
                QMutexLocker lock(&capture->m_mutex);
                capture->m_lines.append({type, text, clock().elapsed()});
            }
            next = previous();
        }
        if (next)
            next(type, context, text);
    }
    // Qt's own handler switch happens outside the lock, so that it never waits for a thread that logs.
    static void install(LogCapture *capture)
    {
        if (capture) {
            {
                QMutexLocker guard(&installMutex());
                current() = capture;
            }
            const QtMessageHandler before = qInstallMessageHandler(handle);
            QMutexLocker guard(&installMutex());
            previous() = before;
        } else {
            QtMessageHandler before = nullptr;
            {
                QMutexLocker guard(&installMutex());
                before = previous();
            }
            qInstallMessageHandler(before);
            QMutexLocker guard(&installMutex());
            current() = nullptr;
        }
    }

    mutable QMutex m_mutex;
    QVector<Line> m_lines;
};
