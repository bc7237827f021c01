// Reads the INI configuration: every section through a reader that collects what it cannot use.

#include "environment.h"

#include "amqp_channel.h"
#include "amqp_uri.h"
#include "broker_tls_settings.h"
#include "loggable.h"
#include "redis_tls_settings.h"
#include "secret_file.h"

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

// A value the INI reader split at unquoted commas comes back as a list: read it as written.
QString as_written(const QVariant& value)
{
    if (value.type() == QVariant::StringList)
        return value.toStringList().join(QLatin1Char(','));
    return value.toString();
}

bool too_long(const QString& name)
{
    return name.toUtf8().size() > short_string_max;
}

// The names the file gives the log's levels and targets, both ways.
template <typename T>
struct named {
    const char* name;
    T value;
};
const named<LogLevel> level_names[] = {{"OFF", OFF}, {"ERROR", ERROR}, {"WARNING", WARNING}, {"INFORM", INFORM}, {"DEBUG", DEBUG}};
const named<log_target> target_names[] = {
    {"file", log_target::file}, {"journal", log_target::journal}, {"stderr-json", log_target::stderr_json}};

template <typename T, std::size_t N>
std::optional<T> value_named(const named<T> (&names)[N], const QString& name)
{
    for (const auto& n : names)
        if (name == QLatin1String(n.name))
            return n.value;
    return std::nullopt;
}

template <typename T, std::size_t N>
QString name_of(const named<T> (&names)[N], T value)
{
    for (const auto& n : names)
        if (n.value == value)
            return QLatin1String(n.name);
    return QString();
}

std::optional<LogLevel> level_from_name(const QString& name) { return value_named(level_names, name); }
std::optional<log_target> target_from_name(const QString& name) { return value_named(target_names, name); }

}  // namespace

class environment::section_reader {
public:
    section_reader(environment& env, const char* section)
        : _settings(env._settings), _section(QLatin1String(section)), _asked(env._read_keys[_section])
    {
        _settings.beginGroup(_section);
    }
    ~section_reader() { _settings.endGroup(); }
    section_reader(const section_reader&) = delete;
    section_reader& operator=(const section_reader&) = delete;

    // Every read goes through here, which is how known_keys() learns the keys.
    bool has(const char* key) const
    {
        const QString name = QLatin1String(key);
        if (!_asked.contains(name))
            _asked.append(name);
        return _settings.contains(name);
    }
    QString text(const char* key, const QString& fallback = QString()) const
    {
        return has(key) ? as_written(_settings.value(QLatin1String(key))) : fallback;
    }
    // A whole number from low to high; fallback when the key is absent.
    qint64 number(const char* key, qint64 fallback, qint64 low, qint64 high)
    {
        if (!has(key))
            return fallback;
        const QString value = text(key).trimmed();
        bool whole = false;
        const qint64 n = value.toLongLong(&whole);
        if (whole && n >= low && n <= high)
            return n;
        refuse(key, value, QStringLiteral("is not a whole number from %1 to %2").arg(low).arg(high));
        return fallback;
    }
    // A name the broker takes: at most 255 bytes, and not empty unless allowed.
    QString name(const char* key, const QString& fallback, bool may_be_empty)
    {
        const QString value = text(key, fallback);
        if (value.isEmpty() && !may_be_empty)
            refuse(key, value, QStringLiteral("is empty"));
        else if (too_long(value))
            refuse(key, value, QStringLiteral("is longer than %1 bytes").arg(short_string_max));
        return value;
    }
    // The password the key names (see secret_file.h); fallback when the key is absent or empty.
    QString secret(const char* key, const QString& fallback)
    {
        const QString name = text(key);
        QString why;
        const QString value = name.isEmpty() ? fallback : read_secret(name, &why);
        if (value.isNull() && !why.isEmpty())
            refuse(key, name, loggable(why, 400));
        return value;
    }

    void refuse(const char* key, const QString& value, const QString& why)
    {
        _problems << QStringLiteral("%1/%2: \"%3\" %4").arg(_section, QLatin1String(key), loggable(value), why);
    }
    // A problem a parser of one key found, its text beginning with the key's name.
    void refuse(const config_error& e)
    {
        for (const QString& problem : e.problems())
            _problems << _section + QLatin1Char('/') + problem;
    }
    void throw_problems() const
    {
        if (!_problems.isEmpty())
            throw config_error(_problems);
    }

private:
    QSettings& _settings;
    const QString _section;
    QStringList& _asked;
    QStringList _problems;
};

environment::environment(const QString& path) : _settings(path, QSettings::IniFormat)
{
}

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

QString log_level_name(LogLevel level)
{
    return name_of(level_names, level);
}

QString log_target_name(log_target target)
{
    return name_of(target_names, target);
}

log_settings environment::get_log_settings()
{
    section_reader general(*this, "GENERAL_SETTINGS");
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
        problems << QStringLiteral("%1: exists but cannot be read (%2)").arg(loggable(_settings.fileName()), loggable(why));
    const auto collect = [&problems](const std::function<void()>& read) {
        try {
            read();
        } catch (const config_error& e) {
            problems << e.problems();
        }
    };
    collect([this] {
        section_reader general(*this, "GENERAL_SETTINGS");
        if (general.has("LOG_LEVEL") && !level_from_name(general.text("LOG_LEVEL")))
            general.refuse("LOG_LEVEL", general.text("LOG_LEVEL"), QStringLiteral("is not one of OFF, ERROR, WARNING, INFORM, DEBUG"));
        if (general.has("LOG_TARGET") && !target_from_name(general.text("LOG_TARGET")))
            general.refuse("LOG_TARGET", general.text("LOG_TARGET"), QStringLiteral("is not one of file, journal, stderr-json"));
        general.throw_problems();
    });
    get_log_settings();  // its keys read, for known_keys(); what it cannot use is refused above
    collect([this] { get_shutdown_timeout_ms(); });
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
    section_reader amqp(*this, "AMQP_SETTINGS");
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
    config._tls = read_broker_tls([&amqp](const char* key) { return amqp.text(key); },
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
    config._consumer_timeout_ms =
        static_cast<int>(amqp.number("R_CONSUMER_TIMEOUT_MS", config._consumer_timeout_ms, 0, std::numeric_limits<int>::max()));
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
    section_reader redis(*this, "REDIS_SETTINGS");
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
        redis.refuse("SENTINEL_USER", config._sentinel_user, QStringLiteral("is set without SENTINEL_PASSWORD or SENTINEL_PASSWORD_FILE (its password)"));
    // One sentinel listed twice would be counted twice towards the majority.
    for (int i = 0; i < config._sentinels.size(); ++i)
        if (config._sentinels.indexOf(config._sentinels[i]) < i)
            redis.refuse("SENTINELS", sentinels, QStringLiteral("lists %1:%2 twice").arg(config._sentinels[i].first).arg(config._sentinels[i].second));
    if (!sentinels.trimmed().isEmpty() && config._sentinel_master.trimmed().isEmpty())
        redis.refuse("SENTINEL_MASTER", config._sentinel_master, QStringLiteral("is empty while SENTINELS is set"));
    config._tls = read_redis_tls({[&redis](const char* key) { return redis.text(key); },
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
    section_reader general(*this, "GENERAL_SETTINGS");
    const int ms = static_cast<int>(general.number("SHUTDOWN_TIMEOUT_MS", default_shutdown_timeout_ms, 0, std::numeric_limits<int>::max()));
    general.throw_problems();
    return ms;
}

std::optional<listen_address> environment::get_http_listen()
{
    section_reader general(*this, "GENERAL_SETTINGS");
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
