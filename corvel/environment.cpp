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
    _settings.endGroup();
    config._bindings.append(parse_bindings(bindings));
    config._mode = queue_option::NoOptions;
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
    _settings.endGroup();
    return config;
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
