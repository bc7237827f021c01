#include "environment.h"

#include <QStringList>

namespace {

const char* const default_amqp_uri = "amqp://guest:guest@localhost/";
const char* const default_bindings = "norva.auth:clients.devices, norva.auth:device.parameters";

// A value the INI reader split at unquoted commas comes back as a list: read it as written.
QString as_written(const QVariant& value)
{
    if (value.type() == QVariant::StringList)
        return value.toStringList().join(QLatin1Char(','));
    return value.toString();
}

int queue_mode(const QString& durable)
{
    if (durable.isEmpty() || durable == QLatin1String("false"))
        return queue_option::NoOptions;
    if (durable == QLatin1String("true"))
        return queue_option::Durable;
    throw config_error("R_QUEUE_DURABLE: \"" + durable.toStdString() + "\" is neither true nor false");
}

bool level_from_name(const QString& name, LogLevel* level)
{
    static const struct {
        const char* name;
        LogLevel level;
    } names[] = {{"OFF", OFF}, {"ERROR", ERROR}, {"WARNING", WARNING}, {"INFORM", INFORM}, {"DEBUG", DEBUG}};
    for (const auto& n : names) {
        if (name == QLatin1String(n.name)) {
            *level = n.level;
            return true;
        }
    }
    return false;
}

}  // namespace

environment::environment(const QString& path) : _settings(path, QSettings::IniFormat)
{
}

std::unique_ptr<logger> environment::get_logger(const QString& prefix)
{
    _settings.beginGroup(QStringLiteral("GENERAL_SETTINGS"));
    auto log = std::make_unique<logger>(_settings.value(QStringLiteral("LOG_FILE_PATH"), QStringLiteral("corvel.log")).toString(), prefix);
    LogLevel level;
    if (_settings.contains(QStringLiteral("LOG_LEVEL"))
        && level_from_name(_settings.value(QStringLiteral("LOG_LEVEL")).toString(), &level))
        log->set_log_level(level);
    _settings.endGroup();
    return log;
}

rabbit_api_config environment::get_rabit_man_settings()
{
    rabbit_api_config config;
    _settings.beginGroup(QStringLiteral("AMQP_SETTINGS"));
    config.path = as_written(_settings.value(QStringLiteral("R_LOGIN"), QLatin1String(default_amqp_uri)));
    config._exchange_cmd_out = _settings.value(QStringLiteral("R_EXCHANGE"), QStringLiteral("norva.api")).toString();
    config.vhost = _settings.value(QStringLiteral("R_VHOST"), QStringLiteral("/")).toString();
    config._tls_ca_file = _settings.value(QStringLiteral("R_TLS_CA_FILE"), QString()).toString();
    config.r_que = _settings.value(QStringLiteral("R_QUEUE"), QStringLiteral("cmd.in.brisan")).toString();
    config._prefetch_count = static_cast<qint32>(_settings.value(QStringLiteral("R_PREF"), 100).toUInt());
    const QString bindings = as_written(_settings.value(QStringLiteral("R_BINDINGS"), QLatin1String(default_bindings)));
    const QString durable = _settings.value(QStringLiteral("R_QUEUE_DURABLE")).toString();
    const QString arguments = as_written(_settings.value(QStringLiteral("R_QUEUE_ARGUMENTS")));
    _settings.endGroup();
    config._bindings.append(parse_bindings(bindings));
    config._mode = queue_mode(durable);
    config._arguments = parse_queue_arguments(arguments);
    return config;
}

redis_conf environment::get_redis_settings()
{
    redis_conf config;
    _settings.beginGroup(QStringLiteral("REDIS_SETTINGS"));
    config._host = _settings.value(QStringLiteral("HOST"), QStringLiteral("127.0.0.1")).toString();
    config._auth = _settings.value(QStringLiteral("AUTH"), QString()).toString();
    config._name = _settings.value(QStringLiteral("NAME"), QString()).toString();
    config._port = _settings.value(QStringLiteral("PORT"), 6379).toUInt();
    config._sequence_key = _settings.value(QStringLiteral("SEQUENCE_KEY"), QString()).toString();
    _settings.endGroup();
    if (config._sequence_key.startsWith(QLatin1String("tmp")))
        throw config_error("SEQUENCE_KEY: \"" + config._sequence_key.toStdString()
                           + "\" begins with \"tmp\", so the promotion would move it like a staging key");
    return config;
}

int environment::get_shutdown_timeout_ms()
{
    const QString key = QStringLiteral("GENERAL_SETTINGS/SHUTDOWN_TIMEOUT_MS");
    if (!_settings.contains(key))
        return default_shutdown_timeout_ms;
    const QString text = as_written(_settings.value(key)).trimmed();
    bool whole = false;
    const int ms = text.toInt(&whole);
    if (!whole || ms < 0)
        throw config_error("SHUTDOWN_TIMEOUT_MS: \"" + text.toStdString() + "\" is not a number of milliseconds");
    return ms;
}

std::optional<listen_address> environment::get_http_listen()
{
    const QString text = _settings.value(QStringLiteral("GENERAL_SETTINGS/HTTP_LISTEN")).toString().trimmed();
    if (text.isEmpty())
        return std::nullopt;
    return parse_listen_address(text);
}

listen_address parse_listen_address(const QString& text)
{
    const auto bad = [&text](const char* why) {
        return config_error("HTTP_LISTEN: \"" + text.toStdString() + "\" " + why);
    };
    const int colon = text.lastIndexOf(QLatin1Char(':'));
    if (colon < 0)
        throw bad("is not of the form host:port");
    QString host = text.left(colon);
    const bool bracketed = host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']'));
    if (bracketed)
        host = host.mid(1, host.size() - 2);
    listen_address address;
    address.text = text;
    if (!address.host.setAddress(host) || (address.host.protocol() == QAbstractSocket::IPv6Protocol) != bracketed)
        throw bad("does not begin with an IP address (an IPv6 one in brackets, as [::1]:9470)");
    bool number = false;
    const uint port = text.mid(colon + 1).toUInt(&number);
    if (!number || port == 0 || port > 65535)
        throw bad("does not end with a port from 1 to 65535");
    address.port = static_cast<quint16>(port);
    return address;
}

QList<QPair<QString, QString>> parse_bindings(const QString& text)
{
    QString compact = text;
    compact.remove(QLatin1Char(' '));
    QList<QPair<QString, QString>> bindings;
    for (const QString& part : compact.split(QLatin1Char(','))) {
        if (part.isEmpty())
            continue;
        const QStringList pieces = part.split(QLatin1Char(':'));
        if (pieces.size() < 2)
            throw config_error("R_BINDINGS: \"" + part.toStdString() + "\" is not of the form exchange:routing-key");
        bindings.append({pieces[0], pieces[1]});
    }
    return bindings;
}

QVariantHash parse_queue_arguments(const QString& text)
{
    QVariantHash arguments;
    for (const QString& raw : text.split(QLatin1Char(','))) {
        const QString item = raw.trimmed();
        if (item.isEmpty())
            continue;
        const int equals = item.indexOf(QLatin1Char('='));
        const QString name = item.left(equals).trimmed();
        if (equals < 0 || name.isEmpty())
            throw config_error("R_QUEUE_ARGUMENTS: \"" + item.toStdString() + "\" is not of the form name=value");
        if (arguments.contains(name))
            throw config_error("R_QUEUE_ARGUMENTS: \"" + name.toStdString() + "\" is given twice");
        const QString value = item.mid(equals + 1).trimmed();
        bool whole = false;
        const qint64 number = value.toLongLong(&whole);
        if (value == QLatin1String("true") || value == QLatin1String("false"))
            arguments.insert(name, value == QLatin1String("true"));
        else if (whole)
            arguments.insert(name, number);
        else
            arguments.insert(name, value);
    }
    return arguments;
}
