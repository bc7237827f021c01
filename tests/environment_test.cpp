#include "environment.h"

#include "amqp_uri.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

using binding = QPair<QString, QString>;

class EnvironmentTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    int files = 0;

    // A new file each time: QSettings caches files by name and modification time.
    QString write_ini(const QByteArray& text)
    {
        const QString path = dir.filePath(QStringLiteral("corvel%1.ini").arg(++files));
        QFile f(path);
        f.open(QIODevice::WriteOnly | QIODevice::Truncate);
        f.write(text);
        return path;
    }

    QList<binding> bindings_of(const QByteArray& value)
    {
        environment env(write_ini("[AMQP_SETTINGS]\nR_BINDINGS=" + value + "\n"));
        return env.get_rabit_man_settings()._bindings;
    }
};

TEST_F(EnvironmentTest, MissingFileGivesEveryDefault)
{
    environment env(dir.filePath("absent.ini"));
    const rabbit_api_config amqp = env.get_rabit_man_settings();
    EXPECT_EQ(amqp.path, "amqp://guest:guest@localhost/");
    EXPECT_EQ(amqp._exchange_cmd_out, "norva.api");
    EXPECT_EQ(amqp.vhost, "/");
    EXPECT_EQ(amqp._tls_ca_file, "");
    EXPECT_EQ(amqp.r_que, "cmd.in.brisan");
    EXPECT_EQ(amqp._prefetch_count, 100);
    EXPECT_EQ(amqp._mode, queue_option::NoOptions);
    EXPECT_TRUE(amqp._arguments.isEmpty());
    EXPECT_TRUE(amqp.velmor_admin_apikey.isEmpty());
    EXPECT_EQ(amqp._bindings, (QList<binding>{{"norva.auth", "clients.devices"}, {"norva.auth", "device.parameters"}}));

    const redis_conf redis = env.get_redis_settings();
    EXPECT_EQ(redis._host, "127.0.0.1");
    EXPECT_EQ(redis._auth, "");
    EXPECT_EQ(redis._name, "");
    EXPECT_EQ(redis._port, 6379u);
    EXPECT_FALSE(QFile::exists(dir.filePath("absent.ini")));  // nothing written back
}

TEST_F(EnvironmentTest, ReadsEachKeyFromItsOwnSection)
{
    environment env(write_ini("[REDIS_SETTINGS]\nHOST=db.local\nAUTH=s3cret\nNAME=corvel\nPORT=6400\n"
                              "[AMQP_SETTINGS]\nR_LOGIN=amqp://u:p@broker/\nR_EXCHANGE=out\nR_VHOST=v\n"
                              "R_QUEUE=q\nR_PREF=7\nPORT=1\nR_TLS_CA_FILE=/etc/ssl/broker-ca.pem\n"));
    const redis_conf redis = env.get_redis_settings();
    EXPECT_EQ(redis._host, "db.local");
    EXPECT_EQ(redis._auth, "s3cret");
    EXPECT_EQ(redis._name, "corvel");
    EXPECT_EQ(redis._port, 6400u);
    const rabbit_api_config amqp = env.get_rabit_man_settings();
    EXPECT_EQ(amqp.path, "amqp://u:p@broker/");
    EXPECT_EQ(amqp._exchange_cmd_out, "out");
    EXPECT_EQ(amqp.vhost, "v");
    EXPECT_EQ(amqp.r_que, "q");
    EXPECT_EQ(amqp._prefetch_count, 7);
    EXPECT_EQ(amqp._tls_ca_file, "/etc/ssl/broker-ca.pem");
}

TEST_F(EnvironmentTest, BrokerListReadsAsWrittenQuotedOrNot)
{
    for (const QByteArray& value : {QByteArray("amqp://a/, amqp://b/"), QByteArray("\"amqp://a/, amqp://b/\"")}) {
        environment env(write_ini("[AMQP_SETTINGS]\nR_LOGIN=" + value + "\n"));
        EXPECT_EQ(amqp::split_uris(env.get_rabit_man_settings().path), (QStringList{"amqp://a/", "amqp://b/"}))
            << value.constData();
    }
}

TEST_F(EnvironmentTest, NonNumericNumbersReadAsZero)
{
    environment env(write_ini("[REDIS_SETTINGS]\nPORT=abc\n[AMQP_SETTINGS]\nR_PREF=many\n"));
    EXPECT_EQ(env.get_redis_settings()._port, 0u);
    EXPECT_EQ(env.get_rabit_man_settings()._prefetch_count, 0);
}

TEST_F(EnvironmentTest, BindingsParseAsWritten)
{
    EXPECT_EQ(bindings_of("a:b"), (QList<binding>{{"a", "b"}}));
    EXPECT_EQ(bindings_of("\"x : y , z:w\""), (QList<binding>{{"x", "y"}, {"z", "w"}}));
    EXPECT_EQ(bindings_of("a:b:c"), (QList<binding>{{"a", "b"}}));
    EXPECT_EQ(bindings_of("\"a\\tb:c\""), (QList<binding>{{"a\tb", "c"}}));
    // Unquoted, the INI reader splits the value into a list; it is read as the text it was.
    EXPECT_EQ(bindings_of("x:y, z:w"), (QList<binding>{{"x", "y"}, {"z", "w"}}));
    // Stray commas leave empty parts, which are skipped; an empty value means no bindings.
    EXPECT_EQ(bindings_of("\",a:b,,c:d,\""), (QList<binding>{{"a", "b"}, {"c", "d"}}));
    EXPECT_TRUE(bindings_of("").isEmpty());
}

TEST_F(EnvironmentTest, BindingWithoutColonIsRefusedByName)
{
    try {
        bindings_of("\"a:b, nocolon\"");
        FAIL() << "expected config_error";
    } catch (const config_error& e) {
        EXPECT_NE(std::string(e.what()).find("\"nocolon\""), std::string::npos) << e.what();
    }
}

TEST_F(EnvironmentTest, LogLevelNamesAreExact)
{
    const auto writes_debug = [&](const QByteArray& level) {
        const QString log_path = dir.filePath("level.log");
        QFile::remove(log_path);
        environment env(write_ini("[GENERAL_SETTINGS]\nLOG_FILE_PATH=" + log_path.toUtf8() + "\nLOG_LEVEL=" + level + "\n"));
        auto log = env.get_logger(QString());
        return log->writes(DEBUG) ? 2 : log->writes(ERROR) ? 1 : 0;
    };
    EXPECT_EQ(writes_debug("DEBUG"), 2);
    EXPECT_EQ(writes_debug("debug"), 1);  // ignored: stays at ERROR
    EXPECT_EQ(writes_debug("\"DEBUG \""), 1);
    EXPECT_EQ(writes_debug("4"), 1);
    EXPECT_EQ(writes_debug("OFF"), 0);
    EXPECT_EQ(writes_debug("ERROR"), 1);
}

}  // namespace
