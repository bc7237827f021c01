// Reads the INI configuration: every section through a reader that collects what it cannot use.

#include "environment.h"

#include "amqp_channel.h"
#include "amqp_uri.h"
#include "broker_tls_settings.h"
#include "config_section.h"
#include "loggable.h"
#include "redis_tls_settings.h"

#include <QFile>
#include <QStringList>

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <functional>
#include <limits>

namespace {

const char* const default_amqp_uri = "amqp://guest:guest@localhost/";
const char* const default_bindings = "norva.auth:clients.devices, norva.auth:device.parameters";
using amqp::short_string_max;

}  // namespace

environment::environment(const QString& path) : _settings(path, QSettings::IniFormat) {}

environment::file_state environment::state_of_file(QString* why_unreadable) const
{
    // Missing is only what the system says is not there: a file in a directory the reader may
    // not search cannot be read, it is not absent.
    struct stat info {};
    if (::stat(QFile::encodeName(_settings.fileName()).constData(), &info) != 0) {
        const int error = errno;
        if (error == ENOENT || error == ENOTDIR)
            return file_state::missing;
        if (why_unreadable)
            *why_unreadable = QString::fromLocal8Bit(std::strerror(error));
        return file_state::unreadable;
    }
    // Opened as the reader would: QSettings itself says nothing of a file it could not open.
    QFile file(_settings.fileName());
    if (file.open(QIODevice::ReadOnly))
        return file_state::readable;
    if (why_unreadable)
        *why_unreadable = file.errorString();
    return file_state::unreadable;
}

const QMap<QString, QStringList>& environment::known_keys()
{
    static const QMap<QString, QStringList> keys = [] {
        environment probe{QString()};
        probe.check();
        return probe._read_keys;
    }();
    return keys;
}

QList<config_remark> environment::remarks()
{
    if (state_of_file() != file_state::readable)
        return {};
    return layout_remarks(_settings, known_keys());
}

log_settings environment::get_log_settings()
{
    section_reader general(_settings, _read_keys, "GENERAL_SETTINGS");
    log_settings settings;
    settings.file_path = general.text("LOG_FILE_PATH", settings.file_path);
    settings.level = level_from_name(general.text("LOG_LEVEL")).value_or(settings.level);
    settings.target = target_from_name(general.text("LOG_TARGET", QStringLiteral("file"))).value_or(settings.target);
    return settings;
}

QStringList environment::check()
{
    QStringList problems;
    QString why;
    if (state_of_file(&why) == file_state::unreadable)
        problems
            << QStringLiteral("%1: exists but cannot be read (%2)").arg(loggable(_settings.fileName()), loggable(why));
    const auto collect = [&problems](const std::function<void()>& read) {
        try {
            read();
        } catch (const config_error& e) {
            problems << e.problems();
        }
    };
    collect([this] {
        section_reader general(_settings, _read_keys, "GENERAL_SETTINGS");
        if (general.has("LOG_LEVEL") && !level_from_name(general.text("LOG_LEVEL")))
            general.refuse("LOG_LEVEL", general.text("LOG_LEVEL"),
                           QStringLiteral("is not one of OFF, ERROR, WARNING, INFORM, DEBUG"));
        if (general.has("LOG_TARGET") && !target_from_name(general.text("LOG_TARGET")))
            general.refuse("LOG_TARGET", general.text("LOG_TARGET"),
                           QStringLiteral("is not one of file, journal, stderr-json"));
        general.throw_problems();
    });
    get_log_settings();  // its keys read, for known_keys(); what it cannot use is refused above
    collect([this] { get_shutdown_timeout_ms(); });
    collect([this] { get_load_hold(); });
    collect([this] { get_http_listen(); });
    collect([this] { check_broker_tls_files(get_rabit_man_settings()._tls); });
    collect([this] { get_redis_settings(); });
    if (_settings.status() == QSettings::FormatError)
        problems << QStringLiteral("%1: not an INI file the reader can follow").arg(loggable(_settings.fileName()));
    return problems;
}

std::unique_ptr<logger> environment::get_logger(const QString& prefix)
{
    return std::make_unique<logger>(get_log_settings(), prefix);
}

rabbit_api_config environment::get_rabit_man_settings()
{
    rabbit_api_config config;
    section_reader amqp(_settings, _read_keys, "AMQP_SETTINGS");
    config.path = amqp.text("R_LOGIN", QLatin1String(default_amqp_uri));
    const QStringList uris = amqp::split_uris(config.path);
    if (uris.isEmpty())
        amqp.refuse("R_LOGIN", config.path, QStringLiteral("names no broker"));
    for (const QString& uri : uris) {
        amqp::endpoint endpoint;
        QString why;
        if (!amqp::parse_uri(uri, &endpoint, &why))
            amqp.refuse("R_LOGIN", amqp::redact_password(uri), QStringLiteral("is ") + why);
    }
    config._exchange_cmd_out = amqp.name("R_EXCHANGE", QStringLiteral("norva.api"), true);
    config.vhost = amqp.name("R_VHOST", QStringLiteral("/"), true);
    config._tls = read_broker_tls(
        [&amqp](const char* key) { return amqp.text(key); },
        [&amqp](const char* key, const QString& value, const QString& why) { amqp.refuse(key, value, why); });
    config._password = amqp.secret("R_PASSWORD_FILE", QString());
    // Empty, the broker would make up a new queue on every connection.
    config.r_que = amqp.name("R_QUEUE", QStringLiteral("cmd.in.brisan"), false);
    config._prefetch_count = static_cast<qint32>(amqp.number("R_PREF", 100, 0, std::numeric_limits<qint32>::max()));
    try {
        config._bindings.append(parse_bindings(amqp.text("R_BINDINGS", QLatin1String(default_bindings))));
    } catch (const config_error& e) {
        amqp.refuse(e);
    }
    for (const auto& binding : config._bindings)
        if (too_long(binding.first) || too_long(binding.second))
            amqp.refuse("R_BINDINGS", binding.first + QLatin1Char(':') + binding.second,
                        QStringLiteral("has a name longer than %1 bytes").arg(short_string_max));
    const QString durable = amqp.text("R_QUEUE_DURABLE");
    if (durable.isEmpty() || durable == QLatin1String("false"))
        config._mode = queue_option::NoOptions;
    else if (durable == QLatin1String("true"))
        config._mode = queue_option::Durable;
    else
        amqp.refuse("R_QUEUE_DURABLE", durable, QStringLiteral("is neither true nor false"));
    try {
        config._arguments = parse_queue_arguments(amqp.text("R_QUEUE_ARGUMENTS"));
    } catch (const config_error& e) {
        amqp.refuse(e);
    }
    config._consumer_timeout_ms = static_cast<int>(
        amqp.number("R_CONSUMER_TIMEOUT_MS", config._consumer_timeout_ms, 0, std::numeric_limits<int>::max()));
    const QString concurrent = amqp.text("R_CONCURRENT_CONSUMERS");
    if (concurrent == QLatin1String("true"))
        config._concurrent_consumers = true;
    else if (!concurrent.isEmpty() && concurrent != QLatin1String("false"))
        amqp.refuse("R_CONCURRENT_CONSUMERS", concurrent, QStringLiteral("is neither true nor false"));
    amqp.throw_problems();
    return config;
}

redis_conf environment::get_redis_settings()
{
    redis_conf config;
    section_reader redis(_settings, _read_keys, "REDIS_SETTINGS");
    config._host = redis.text("HOST", QStringLiteral("127.0.0.1"));
    if (config._host.trimmed().isEmpty())
        redis.refuse("HOST", config._host, QStringLiteral("is empty"));
    config._auth = redis.secret("AUTH_FILE", redis.text("AUTH"));
    config._name = redis.text("NAME");
    config._port = static_cast<quint32>(redis.number("PORT", 6379, 1, 65535));
    config._sequence_key = redis.text("SEQUENCE_KEY");
    config._user = redis.text("USER");
    if (!config._user.isEmpty() && config._auth.isEmpty())
        redis.refuse("USER", config._user, QStringLiteral("is set without AUTH or AUTH_FILE (its password)"));
    const QString sentinels = redis.text("SENTINELS");
    try {
        config._sentinels = parse_host_ports("SENTINELS", sentinels);
    } catch (const config_error& e) {
        redis.refuse(e);
    }
    config._sentinel_master = redis.text("SENTINEL_MASTER");
    config._sentinel_password = redis.secret("SENTINEL_PASSWORD_FILE", redis.text("SENTINEL_PASSWORD"));
    config._sentinel_user = redis.text("SENTINEL_USER");
    if (!config._sentinel_user.isEmpty() && config._sentinel_password.isEmpty())
        redis.refuse("SENTINEL_USER", config._sentinel_user,
                     QStringLiteral("is set without SENTINEL_PASSWORD or SENTINEL_PASSWORD_FILE (its password)"));
    // One sentinel listed twice would be counted twice towards the majority.
    for (int i = 0; i < config._sentinels.size(); ++i)
        if (config._sentinels.indexOf(config._sentinels[i]) < i)
            redis.refuse(
                "SENTINELS", sentinels,
                QStringLiteral("lists %1:%2 twice").arg(config._sentinels[i].first).arg(config._sentinels[i].second));
    if (!sentinels.trimmed().isEmpty() && config._sentinel_master.trimmed().isEmpty())
        redis.refuse("SENTINEL_MASTER", config._sentinel_master, QStringLiteral("is empty while SENTINELS is set"));
    config._tls = read_redis_tls(
        {[&redis](const char* key) { return redis.text(key); },
         [&redis](const char* key, const QString& value, const QString& why) { redis.refuse(key, value, why); }},
        &config._sentinel_tls_server_name);
    config._wait_replicas = static_cast<int>(redis.number("WAIT_REPLICAS", 0, 0, 1000));
    config._wait_timeout_ms = static_cast<int>(redis.number("WAIT_TIMEOUT_MS", 1000, 1, 600000));
    if (config._sequence_key.startsWith(QLatin1String("tmp")))
        redis.refuse("SEQUENCE_KEY", config._sequence_key,
                     QStringLiteral("begins with \"tmp\", so the promotion would move it like a staging key"));
    redis.throw_problems();
    return config;
}

int environment::get_shutdown_timeout_ms()
{
    section_reader general(_settings, _read_keys, "GENERAL_SETTINGS");
    const int ms = static_cast<int>(
        general.number("SHUTDOWN_TIMEOUT_MS", default_shutdown_timeout_ms, 0, std::numeric_limits<int>::max()));
    general.throw_problems();
    return ms;
}

std::chrono::microseconds environment::get_load_hold()
{
    section_reader general(_settings, _read_keys, "GENERAL_SETTINGS");
    const auto us = general.number("LOAD_HOLD_US", default_load_hold_us, 0, 10000);
    general.throw_problems();
    return std::chrono::microseconds(us);
}

std::optional<listen_address> environment::get_http_listen()
{
    section_reader general(_settings, _read_keys, "GENERAL_SETTINGS");
    const QString text = general.text("HTTP_LISTEN").trimmed();
    if (text.isEmpty())
        return std::nullopt;
    try {
        return parse_listen_address(text);
    } catch (const config_error& e) {
        general.refuse(e);
    }
    general.throw_problems();
    return std::nullopt;
}
