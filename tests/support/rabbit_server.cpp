#include "rabbit_server.h"

#include <QHash>

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>
#include <QPair>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTcpServer>
#include <QUrl>

#include <algorithm>
#include <stdexcept>

#ifndef CORVEL_SOURCE_DIR
#error "CORVEL_SOURCE_DIR must name the source tree, where scripts/rabbit_local.sh is"
#endif

namespace {

struct script_result {
    int code = -1;
    QByteArray out;
    QByteArray err;
};

// Runs one function of scripts/rabbit_local.sh, so that the tests start and reach a broker the
// same way the scripts do.
script_result run_script(const QString& function, const QStringList& args, int timeout_ms,
                         const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment())
{
    const QString script = QStringLiteral(CORVEL_SOURCE_DIR "/scripts/rabbit_local.sh");
    // GNU timeout signals its whole process group, which takes rabbitmqctl's VM along with bash.
    // A broker the script starts runs in a session of its own and is not hit.
    QStringList argv{QStringLiteral("-k"),
                     QStringLiteral("5"),
                     QString::number((timeout_ms + 999) / 1000),
                     QStringLiteral("bash"),
                     QStringLiteral("-c"),
                     QStringLiteral(". \"$0\" && %1 \"$@\"").arg(function),
                     script};
    argv += args;
    QProcess p;
    p.setProcessEnvironment(env);
    p.start(QStringLiteral("timeout"), argv);
    script_result r;
    if (!p.waitForStarted(5000)) {
        r.err = "cannot run timeout/bash";
        return r;
    }
    if (!p.waitForFinished(timeout_ms + 10000)) {
        p.kill();
        p.waitForFinished(2000);
        r.err = "did not finish";
        return r;
    }
    r.out = p.readAllStandardOutput();
    r.err = p.readAllStandardError();
    r.code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    if (r.code == 124)
        r.err += "\n(timed out after " + QByteArray::number(timeout_ms) + " ms)";
    return r;
}

script_result run_ctl(const QString& dir, const QStringList& args, int timeout_ms)
{
    if (dir.isEmpty())
        throw std::runtime_error("no rabbitmqctl access: CORVEL_TEST_RABBIT_DIR is not set");
    return run_script(QStringLiteral("rabbitctl"), QStringList{dir, QStringLiteral("-q")} + args, timeout_ms);
}

[[noreturn]] void fail(const QString& what, const script_result& r)
{
    QString text = QString::fromUtf8(r.err.trimmed());
    if (!r.out.trimmed().isEmpty())
        text += " / " + QString::fromUtf8(r.out.trimmed());
    // rabbitmqctl highlights even when not on a terminal, and follows an unknown command with
    // its whole help: neither helps in a test report.
    text.remove(QRegularExpression(QStringLiteral("\x1b\\[[0-9;]*m")));
    if (text.size() > 1500)
        text = text.left(1500) + QStringLiteral(" [...]");
    throw std::runtime_error(QStringLiteral("%1 failed (exit %2): %3").arg(what).arg(r.code).arg(text).toStdString());
}

// Two distinct free ports: both are held while the second is chosen.
QPair<quint16, quint16> free_ports()
{
    QTcpServer a;
    QTcpServer b;
    a.listen(QHostAddress::LocalHost, 0);
    b.listen(QHostAddress::LocalHost, 0);
    return {a.serverPort(), b.serverPort()};
}

QString as_text(const QJsonValue& v)
{
    switch (v.type()) {
    case QJsonValue::Bool:
        return v.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    case QJsonValue::Double: {
        const double d = v.toDouble();
        return d == static_cast<double>(static_cast<qint64>(d)) ? QString::number(static_cast<qint64>(d))
                                                                : QString::number(d);
    }
    case QJsonValue::String:
        return v.toString();
    case QJsonValue::Array:
        return QString::fromUtf8(QJsonDocument(v.toArray()).toJson(QJsonDocument::Compact));
    case QJsonValue::Object:
        return QString::fromUtf8(QJsonDocument(v.toObject()).toJson(QJsonDocument::Compact));
    default:
        return QString();
    }
}

int count_of(const QJsonObject& row, const QString& field, const QString& queue)
{
    const QJsonValue v = row.value(field);
    if (!v.isDouble())
        throw std::runtime_error(QStringLiteral("rabbitmqctl gave no %1 for queue %2: %3")
                                     .arg(field, queue, as_text(QJsonValue(row)))
                                     .toStdString());
    return v.toInt();
}

}  // namespace

test_rabbit& test_rabbit::shared()
{
    // Destroyed at exit, which stops a broker of our own.
    static const std::unique_ptr<test_rabbit> instance = [] {
        const QByteArray given = qgetenv("CORVEL_TEST_AMQP_PORT");
        if (given.isEmpty())
            return std::make_unique<test_rabbit>();
        return std::unique_ptr<test_rabbit>(new test_rabbit(
            static_cast<quint16>(given.toUInt()), static_cast<quint16>(qgetenv("CORVEL_TEST_AMQPS_PORT").toUInt()),
            QString::fromLocal8Bit(qgetenv("CORVEL_TEST_RABBIT_DIR"))));
    }();
    return *instance;
}

test_rabbit::test_rabbit(quint16 port, quint16 tls_port, const QString& dir)
    : _port(port),
      _tls_port(tls_port),
      _dir_path(dir)
{
    if (_port == 0)
        throw std::runtime_error("CORVEL_TEST_AMQP_PORT is not a port number");
    const script_result r = run_script(QStringLiteral("rabbit_answers"), {QString::number(_port)}, 10000);
    if (r.code != 0)
        throw std::runtime_error("CORVEL_TEST_AMQP_PORT names a port where no AMQP broker answers");
}

test_rabbit::test_rabbit() : _own_dir(std::make_unique<QTemporaryDir>())
{
    if (!_own_dir->isValid())
        throw std::runtime_error("cannot make a directory for the test broker");
    _dir_path = _own_dir->path();
    const auto ports = free_ports();
    _port = ports.first;
    _tls_port = ports.second;
    start();
}

test_rabbit::~test_rabbit()
{
    if (!_own_dir)
        return;
    try {
        stop();
    } catch (const std::exception&) {
        // Nothing to do about it at exit; the script's owner watch still stops the broker.
    }
}

void test_rabbit::start()
{
    if (!_own_dir)
        throw std::runtime_error("cannot start a test broker that is not ours");
    if (_running)
        return;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Should this process die without stopping it, the script stops the broker once we are gone.
    env.insert(QStringLiteral("RABBIT_OWNER_PID"), QString::number(QCoreApplication::applicationPid()));
    const script_result r = run_script(QStringLiteral("start_rabbit"),
                                       {QString::number(_port), _dir_path, QString::number(_tls_port)}, 90000, env);
    if (r.code != 0)
        fail(QStringLiteral("starting a test broker"), r);
    _running = true;
}

void test_rabbit::stop()
{
    if (!_own_dir)
        throw std::runtime_error("cannot stop a test broker that is not ours");
    if (!_running)
        return;
    _running = false;
    const script_result r = run_script(QStringLiteral("stop_rabbit"), {_dir_path}, 30000);
    if (r.code != 0)
        fail(QStringLiteral("stopping the test broker"), r);
}

QString test_rabbit::uri(const QString& vhost) const
{
    return QStringLiteral("amqp://guest:guest@127.0.0.1:%1/%2")
        .arg(_port)
        .arg(QString::fromLatin1(QUrl::toPercentEncoding(vhost)));
}

QString test_rabbit::tls_uri(const QString& vhost, const QString& host) const
{
    if (_tls_port == 0)
        throw std::runtime_error("the test broker has no amqps listener");
    return QStringLiteral("amqps://guest:guest@%1:%2/%3")
        .arg(host)
        .arg(_tls_port)
        .arg(QString::fromLatin1(QUrl::toPercentEncoding(vhost)));
}

QString test_rabbit::ctl(const QStringList& args, int timeout_ms) const
{
    const script_result r = run_ctl(_dir_path, args, timeout_ms);
    if (r.code != 0)
        fail("rabbitmqctl " + args.join(' '), r);
    return QString::fromUtf8(r.out);
}

QList<QJsonObject> test_rabbit::rows(const QStringList& args, int timeout_ms) const
{
    const QString out = ctl(QStringList{QStringLiteral("--formatter"), QStringLiteral("json")} + args, timeout_ms);
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(out.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !doc.isArray())
        throw std::runtime_error(("rabbitmqctl " + args.join(' ') + " gave no JSON list: " + out).toStdString());
    QList<QJsonObject> list;
    for (const QJsonValue& v : doc.array())
        list.append(v.toObject());
    return list;
}

int test_rabbit::close_all_connections(const QString& reason)
{
    // Without --global only the connections of vhost "/" would go.
    const QString out = ctl({QStringLiteral("close_all_connections"), QStringLiteral("--global"), reason});
    const QRegularExpressionMatch m = QRegularExpression(QStringLiteral("Closed (\\d+) connection")).match(out);
    if (!m.hasMatch())
        throw std::runtime_error(("rabbitmqctl close_all_connections said: " + out).toStdString());
    return m.captured(1).toInt();
}

int test_rabbit::close_connections_named(const QString& prefix, const QString& reason)
{
    // close_connection takes a pid as the table formatter writes it ("<node.1.2.3>", which the
    // JSON one shortens): the two listings meet on the connection's name ("a:1 -> b:2").
    QHash<QString, QString> pids;
    for (const QString& line :
         ctl({QStringLiteral("list_connections"), QStringLiteral("name"), QStringLiteral("pid")}).split('\n')) {
        const QStringList cells = line.split('\t');
        if (cells.size() == 2)
            pids.insert(cells[0], cells[1]);
    }
    int closed = 0;
    for (const QJsonObject& row :
         rows({QStringLiteral("list_connections"), QStringLiteral("name"), QStringLiteral("client_properties")})) {
        for (const QJsonValue& p : row.value(QStringLiteral("client_properties")).toArray()) {
            const QJsonArray triple = p.toArray();
            const QString pid = pids.value(row.value(QStringLiteral("name")).toString());
            if (triple.size() == 3 && triple[0].toString() == QLatin1String("connection_name") &&
                as_text(triple[2]).startsWith(prefix) && !pid.isEmpty()) {
                ctl({QStringLiteral("close_connection"), pid, reason});
                ++closed;
            }
        }
    }
    return closed;
}

QStringList test_rabbit::connection_names() const
{
    QStringList names;
    for (const QJsonObject& row :
         rows({QStringLiteral("list_connections"), QStringLiteral("state"), QStringLiteral("client_properties")})) {
        const QString state = row.value(QStringLiteral("state")).toString();
        if (state == QLatin1String("closing") || state == QLatin1String("closed"))
            continue;
        // Client properties come as [name, type, value] triples.
        QString name;
        for (const QJsonValue& p : row.value(QStringLiteral("client_properties")).toArray()) {
            const QJsonArray triple = p.toArray();
            if (triple.size() == 3 && triple[0].toString() == QLatin1String("connection_name"))
                name = as_text(triple[2]);
        }
        names.append(name);
    }
    names.sort();
    return names;
}

QJsonObject test_rabbit::queue_row(const QString& queue, const QStringList& fields, const QString& vhost) const
{
    const QList<QJsonObject> list = rows(
        QStringList{QStringLiteral("list_queues"), QStringLiteral("--vhost"), vhost, QStringLiteral("name")} + fields);
    const auto it = std::find_if(list.begin(), list.end(), [&](const QJsonObject& row) {
        return row.value(QStringLiteral("name")).toString() == queue;
    });
    return it == list.end() ? QJsonObject() : *it;
}

int test_rabbit::queue_messages(const QString& queue, const QString& vhost) const
{
    const QJsonObject row =
        queue_row(queue, {QStringLiteral("messages_ready"), QStringLiteral("messages_unacknowledged")}, vhost);
    if (row.isEmpty())
        return -1;
    return count_of(row, QStringLiteral("messages_ready"), queue) +
           count_of(row, QStringLiteral("messages_unacknowledged"), queue);
}

bool test_rabbit::queue_exists(const QString& queue, const QString& vhost) const
{
    return !queue_row(queue, {}, vhost).isEmpty();
}

QString test_rabbit::queue_info(const QString& queue, const QStringList& fields, const QString& vhost) const
{
    const QJsonObject row = queue_row(queue, fields, vhost);
    if (row.isEmpty())
        return QString();
    QStringList values;
    for (const QString& f : fields)
        values.append(as_text(row.value(f)));
    return values.join('\t');
}

void test_rabbit::delete_queue(const QString& queue, const QString& vhost)
{
    const script_result r =
        run_ctl(_dir_path, {QStringLiteral("delete_queue"), QStringLiteral("--vhost"), vhost, queue}, 30000);
    if (r.code != 0 && !r.err.contains("Queue not found"))
        fail("rabbitmqctl delete_queue " + queue, r);
}

void test_rabbit::add_vhost(const QString& vhost)
{
    ctl({QStringLiteral("add_vhost"), vhost});
    ctl({QStringLiteral("set_permissions"), QStringLiteral("--vhost"), vhost, QStringLiteral("guest"),
         QStringLiteral(".*"), QStringLiteral(".*"), QStringLiteral(".*")});
}

int test_rabbit::consumer_prefetch(const QString& queue, const QString& vhost) const
{
    int prefetch = -1;
    for (const QJsonObject& row : rows({QStringLiteral("list_consumers"), QStringLiteral("--vhost"), vhost,
                                        QStringLiteral("queue_name"), QStringLiteral("prefetch_count")})) {
        if (row.value(QStringLiteral("queue_name")).toString() != queue)
            continue;
        const int p = row.value(QStringLiteral("prefetch_count")).toInt(-1);
        if (prefetch >= 0 && p != prefetch)
            throw std::runtime_error(("consumers of queue " + queue + " have different prefetch counts").toStdString());
        prefetch = p;
    }
    return prefetch;
}
