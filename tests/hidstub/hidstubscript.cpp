// The script of the stand-in in a program built with it (lumekoMixwarden_hidstub): read before main
// from the JSON file that LUMEKO_HIDSTUB_SCRIPT names, so that a suite that starts the program as a
// process gives it its devices and makes their calls slow or held:
//
//   {"devices": [{"path": "/dev/hidraw0", "VID": 4617, "PID": 1, "serialNumber": "A1",
//                 "serialString": "A1", "usagePage": 65280, "usage": 1, "manufacturer": "...",
//                 "product": "...", "openError": "", "input": 65, "output": 65, "feature": 65}],
//    "delays": {"open": 0, "write": 100, "inputReport": 0, "close": 0},
//    "hold": ["write"], "idleReadWait": 1500}
//
// "input", "output" and "feature" are the devices' capability lengths (report-ID byte included).
// "idleReadWait" is how long a read with nothing to read waits, at most its time-out (5 ms when not
// given); 1500 makes the read threads wait as with a real device that sends nothing.
// Held calls are announced on standard error, "hidstub: hid_write held". A script that cannot be
// read ends the program at once with exit code 70.
#include "hidstub.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdio>
#include <cstdlib>

namespace {

const struct {
    const char *name;
    hidstub::Call call;
} kCalls[] = {
    {"open", hidstub::Call::Open},
    {"write", hidstub::Call::Write},
    {"inputReport", hidstub::Call::InputReport},
    {"close", hidstub::Call::Close},
};

[[noreturn]] void unusable(const QByteArray &path, const char *why)
{
    std::fprintf(stderr, "hidstub: script %s: %s\n", path.constData(), why);
    std::fflush(stderr);
    std::_Exit(70);
}

hidstub::Device deviceFrom(const QJsonObject &o)
{
    hidstub::Device d;
    d.path = o.value(QLatin1String("path")).toString().toUtf8();
    d.vendorId = static_cast<unsigned short>(o.value(QLatin1String("VID")).toInt());
    d.productId = static_cast<unsigned short>(o.value(QLatin1String("PID")).toInt());
    d.serialNumber = o.value(QLatin1String("serialNumber")).toString();
    d.serialString = o.value(QLatin1String("serialString")).toString(d.serialNumber);
    d.usagePage = static_cast<unsigned short>(o.value(QLatin1String("usagePage")).toInt());
    d.usage = static_cast<unsigned short>(o.value(QLatin1String("usage")).toInt());
    d.manufacturer = o.value(QLatin1String("manufacturer")).toString();
    d.product = o.value(QLatin1String("product")).toString();
    d.openError = o.value(QLatin1String("openError")).toString();
    if (o.contains(QLatin1String("output"))) {
        d.hasCapabilities = true;
        d.capabilityInput = o.value(QLatin1String("input")).toInt();
        d.capabilityOutput = o.value(QLatin1String("output")).toInt();
        d.capabilityFeature = o.value(QLatin1String("feature")).toInt();
    }
    return d;
}

struct ScriptLoader {
    ScriptLoader()
    {
        const QByteArray path = qgetenv("LUMEKO_HIDSTUB_SCRIPT");
        if (path.isEmpty())
            return;
        QFile file(QString::fromLocal8Bit(path));
        if (!file.open(QIODevice::ReadOnly))
            unusable(path, "cannot be read");
        QJsonParseError error;
        const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &error);
        if (error.error != QJsonParseError::NoError || !document.isObject())
            unusable(path, "is not a JSON object");
        const QJsonObject script = document.object();
        hidstub::setAnnounceHeldCalls(true);
        for (const QJsonValue &device : script.value(QLatin1String("devices")).toArray())
            hidstub::addDevice(deviceFrom(device.toObject()));
        if (script.contains(QLatin1String("idleReadWait")))
            hidstub::setIdleReadWait(script.value(QLatin1String("idleReadWait")).toInt());
        const QJsonObject delays = script.value(QLatin1String("delays")).toObject();
        const QJsonArray held = script.value(QLatin1String("hold")).toArray();
        for (const auto &kind : kCalls) {
            hidstub::setCallDelay(kind.call, delays.value(QLatin1String(kind.name)).toInt(0));
            hidstub::holdCalls(kind.call, held.contains(QLatin1String(kind.name)));
        }
    }
};

const ScriptLoader loader;

} // namespace
