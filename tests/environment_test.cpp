#include "environment.h"
#include "process/config_check.h"
#include "process/loop_pacing.h"
#include "store/store_access.h"

#include "amqp_uri.h"

#include <QDateTime>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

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
    EXPECT_EQ(amqp._tls.ca_file, "");
    EXPECT_EQ(amqp._tls.verify, amqp::tls_verify::full);
    EXPECT_TRUE(amqp._password.isNull());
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
    EXPECT_EQ(redis._sequence_key, "");
    EXPECT_TRUE(redis._sentinels.isEmpty());
    EXPECT_EQ(redis._wait_replicas, 0);
    EXPECT_EQ(redis._wait_timeout_ms, 1000);
    EXPECT_FALSE(QFile::exists(dir.filePath("absent.ini")));  // nothing written back
}

TEST_F(EnvironmentTest, ReadsEachKeyFromItsOwnSection)
{
    environment env(
        write_ini("[REDIS_SETTINGS]\nHOST=db.local\nAUTH=s3cret\nNAME=corvel\nPORT=6400\nSEQUENCE_KEY=corvel:sequence\n"
                  "USER=corvel\nSENTINELS=\"s1:26379, [::1]:26380\"\nSENTINEL_MASTER=store\nSENTINEL_PASSWORD=x\n"
                  "SENTINEL_USER=watcher\n"
                  "WAIT_REPLICAS=1\nWAIT_TIMEOUT_MS=250\n"
                  "[AMQP_SETTINGS]\nR_LOGIN=amqp://u:p@broker/\nR_EXCHANGE=out\nR_VHOST=v\n"
                  "R_QUEUE=q\nR_PREF=7\nPORT=1\nR_TLS_CA_FILE=/etc/ssl/broker-ca.pem\n"));
    const redis_conf redis = env.get_redis_settings();
    EXPECT_EQ(redis._host, "db.local");
    EXPECT_EQ(redis._auth, "s3cret");
    EXPECT_EQ(redis._name, "corvel");
    EXPECT_EQ(redis._port, 6400u);
    EXPECT_EQ(redis._sequence_key, "corvel:sequence");
    EXPECT_EQ(redis._user, "corvel");
    EXPECT_EQ(redis._sentinels, (QList<QPair<QString, quint32>>{{"s1", 26379}, {"::1", 26380}}));
    EXPECT_EQ(redis._sentinel_master, "store");
    EXPECT_EQ(redis._sentinel_password, "x");
    EXPECT_EQ(redis._sentinel_user, "watcher");
    EXPECT_EQ(redis._wait_replicas, 1);
    EXPECT_EQ(redis._wait_timeout_ms, 250);
    const rabbit_api_config amqp = env.get_rabit_man_settings();
    EXPECT_EQ(amqp.path, "amqp://u:p@broker/");
    EXPECT_EQ(amqp._exchange_cmd_out, "out");
    EXPECT_EQ(amqp.vhost, "v");
    EXPECT_EQ(amqp.r_que, "q");
    EXPECT_EQ(amqp._prefetch_count, 7);
    EXPECT_EQ(amqp._tls.ca_file, "/etc/ssl/broker-ca.pem");
    // Every key above is read where it stands but one.
    const QList<config_remark> remarks = env.remarks();
    ASSERT_EQ(remarks.size(), 1);
    EXPECT_EQ(remarks[0].text, "AMQP_SETTINGS/PORT: unknown key, not read; it is read in [REDIS_SETTINGS]");
}

TEST_F(EnvironmentTest, BrokerListReadsAsWrittenQuotedOrNot)
{
    for (const QByteArray& value : {QByteArray("amqp://a/, amqp://b/"), QByteArray("\"amqp://a/, amqp://b/\"")}) {
        environment env(write_ini("[AMQP_SETTINGS]\nR_LOGIN=" + value + "\n"));
        EXPECT_EQ(amqp::split_uris(env.get_rabit_man_settings().path), (QStringList{"amqp://a/", "amqp://b/"}))
            << value.constData();
    }
}

TEST_F(EnvironmentTest, SequenceKeyThePromotionWouldMoveIsRefused)
{
    environment env(write_ini("[REDIS_SETTINGS]\nSEQUENCE_KEY=tmpseq\n"));
    EXPECT_THROW(env.get_redis_settings(), config_error);
}

// A sentinel listed twice would count twice towards the majority.
TEST_F(EnvironmentTest, SentinelListedTwiceOrItsUserWithoutPasswordIsRefused)
{
    environment env(write_ini("[REDIS_SETTINGS]\nSENTINELS=\"s1:26379, s2:26379, "
                              "s1:26379\"\nSENTINEL_MASTER=store\nSENTINEL_USER=watcher\n"));
    EXPECT_EQ(
        env.check(),
        (QStringList{
            R"(REDIS_SETTINGS/SENTINEL_USER: "watcher" is set without SENTINEL_PASSWORD or SENTINEL_PASSWORD_FILE (its password))",
            R"(REDIS_SETTINGS/SENTINELS: "s1:26379, s2:26379, s1:26379" lists s1:26379 twice)",
        }));
}

TEST_F(EnvironmentTest, ShutdownTimeoutDefaultsToTenSecondsAndRefusesWhatIsNoDuration)
{
    EXPECT_EQ(environment(write_ini("")).get_shutdown_timeout_ms(), 10000);
    EXPECT_EQ(environment(write_ini("[GENERAL_SETTINGS]\nSHUTDOWN_TIMEOUT_MS=2500\n")).get_shutdown_timeout_ms(), 2500);
    for (const char* bad : {"soon", "-1", "10s"}) {
        environment env(write_ini(QByteArray("[GENERAL_SETTINGS]\nSHUTDOWN_TIMEOUT_MS=") + bad + "\n"));
        EXPECT_THROW(env.get_shutdown_timeout_ms(), config_error) << bad;
    }
}

// The hold under load: a millisecond unless said otherwise, and taken only by a loop with enough in
// flight that is woken again soon after it waited.
TEST_F(EnvironmentTest, LoadHoldDefaultsToAMillisecondAndHoldsOnlyABusyLoopWokenSoon)
{
    EXPECT_EQ(environment(write_ini("")).get_load_hold().count(), 1000);
    EXPECT_EQ(environment(write_ini("[GENERAL_SETTINGS]\nLOAD_HOLD_US=0\n")).get_load_hold().count(), 0);
    for (const char* bad : {"-1", "10001", "1ms"}) {
        environment env(write_ini(QByteArray("[GENERAL_SETTINGS]\nLOAD_HOLD_US=") + bad + "\n"));
        EXPECT_THROW(env.get_load_hold(), config_error) << bad;
    }

    bool busy = false;
    loop_pacing pacing(std::chrono::microseconds(2000), [&busy] { return busy; });
    pacing.start();
    const auto turn_for = [](int ms) {
        QEventLoop loop;
        QTimer::singleShot(ms, &loop, &QEventLoop::quit);
        loop.exec();
    };
    QTimer wake;
    wake.setTimerType(Qt::PreciseTimer);
    wake.start(1);  // the loop is woken 1 ms after it waited
    turn_for(40);
    EXPECT_EQ(pacing.holds(), 0u);  // too little in flight
    busy = true;
    turn_for(40);
    EXPECT_GE(pacing.holds(), 5u);
    wake.start(6);  // woken only well after the hold: nothing to gather
    const quint64 before = pacing.holds();
    turn_for(60);
    EXPECT_LE(pacing.holds(), before + 2);  // the switch, and the last wake beside the end
}

TEST_F(EnvironmentTest, ValuesOfTheWrongTypeAreRefusedBySectionKeyAndValueAndCheckListsThemAll)
{
    environment env(write_ini("[GENERAL_SETTINGS]\nLOG_LEVEL=Debug\nLOG_TARGET=syslog\nSHUTDOWN_TIMEOUT_MS=soon\n"
                              "[REDIS_SETTINGS]\nPORT=abc\nHOST=\nSENTINELS=s1:26379, s2\n"
                              "[AMQP_SETTINGS]\nR_PREF=many\nR_QUEUE=\nR_LOGIN=\"amqp://u:pa/ss@h/, http://x/\"\n"));
    EXPECT_THROW(env.get_redis_settings(), config_error);
    EXPECT_THROW(env.get_rabit_man_settings(), config_error);
    EXPECT_EQ(env.check(),
              (QStringList{
                  R"(GENERAL_SETTINGS/LOG_LEVEL: "Debug" is not one of OFF, ERROR, WARNING, INFORM, DEBUG)",
                  R"(GENERAL_SETTINGS/LOG_TARGET: "syslog" is not one of file, journal, stderr-json)",
                  R"(GENERAL_SETTINGS/SHUTDOWN_TIMEOUT_MS: "soon" is not a whole number from 0 to 2147483647)",
                  R"(AMQP_SETTINGS/R_LOGIN: "amqp://u:***@h/" is not an amqp:// or amqps:// URI)",
                  R"(AMQP_SETTINGS/R_LOGIN: "http://x/" is not an amqp:// or amqps:// URI)",
                  R"(AMQP_SETTINGS/R_QUEUE: "" is empty)",
                  R"(AMQP_SETTINGS/R_PREF: "many" is not a whole number from 0 to 2147483647)",
                  R"(REDIS_SETTINGS/HOST: "" is empty)",
                  R"(REDIS_SETTINGS/PORT: "abc" is not a whole number from 1 to 65535)",
                  R"(REDIS_SETTINGS/SENTINELS: "s2" is not of the form host:port)",
                  R"(REDIS_SETTINGS/SENTINEL_MASTER: "" is empty while SENTINELS is set)",
              }));
    EXPECT_EQ(environment(write_ini("[AMQP_SETTINGS]\nR_QUEUE=" + QByteArray(256, 'q') + "\n")).check().size(), 1);
    EXPECT_TRUE(environment(CORVEL_SOURCE_DIR "/corvel.ini").check().isEmpty());
    EXPECT_TRUE(environment(CORVEL_SOURCE_DIR "/packaging/corvel.ini").check().isEmpty());
    EXPECT_TRUE(environment(dir.filePath("absent.ini")).check().isEmpty());
}

TEST_F(EnvironmentTest, KeysAndSectionsNothingReadsAreRemarkedWithWhatWasMeantBoundedAndEscaped)
{
    const auto remarks_of = [](environment&& env) {
        QStringList texts;
        for (const config_remark& r : env.remarks())
            texts << (r.level == config_remark::weight::mistake ? "mistake: " : "note: ") + r.text;
        return texts.join('\n').toStdString();
    };
    EXPECT_EQ(
        remarks_of(
            environment(write_ini("STRAY=1\nHOST=h\n[REDIS_SETTINGS]\nWAIT_REPLICA=1\nwait_timeout_ms=5\nR_PREFETCH=1\n"
                                  "[REDIS_SETTING]\nSEQUENCE_KEY=s\n[amqp_settings]\nR_PREF=5\n[Redis]\nPORT=1\n"
                                  "[NOTES]\nA=1\n[GENERAL_SETTINGS]\nLOG_LEVELS=DEBUG\nBAD%1BKEY=1\n"))),
        (QStringList{
            "mistake: HOST: outside any section, not read; it is read in [REDIS_SETTINGS]",
            "note: STRAY: outside any section, not read",
            "mistake: GENERAL_SETTINGS/BAD\\x1bKEY: unknown key, not read",
            "mistake: GENERAL_SETTINGS/LOG_LEVELS: unknown key, not read; did you mean LOG_LEVEL?",
            "note: [NOTES]: unknown section, not read (keys: A)",
            "mistake: [REDIS_SETTING]: unknown section, not read; did you mean [REDIS_SETTINGS]? (keys: SEQUENCE_KEY)",
            "mistake: REDIS_SETTINGS/R_PREFETCH: unknown key, not read",
            "mistake: REDIS_SETTINGS/WAIT_REPLICA: unknown key, not read; did you mean WAIT_REPLICAS?",
            "mistake: REDIS_SETTINGS/wait_timeout_ms: unknown key, not read; did you mean WAIT_TIMEOUT_MS?",
            "mistake: [Redis]: unknown section, not read; did you mean [REDIS_SETTINGS]? (keys: PORT)",
            "mistake: [amqp_settings]: unknown section, not read; did you mean [AMQP_SETTINGS]? (keys: R_PREF)",
        }
             .join('\n')
             .toStdString()));

    QByteArray many = "[REDIS_SETTINGS]\n";
    for (int i = 0; i < 5000; ++i)
        many += "K" + QByteArray::number(i) + "=1\n";
    const QList<config_remark> bounded = environment(write_ini(many)).remarks();
    ASSERT_EQ(bounded.size(), max_remarks + 1);
    EXPECT_EQ(bounded.last().text,
              QStringLiteral("%1 more sections or keys that are not read, not listed").arg(5000 - max_remarks));
    EXPECT_EQ(bounded.last().level, config_remark::weight::mistake);

    EXPECT_TRUE(environment(CORVEL_SOURCE_DIR "/corvel.ini").remarks().isEmpty());
    EXPECT_TRUE(environment(CORVEL_SOURCE_DIR "/packaging/corvel.ini").remarks().isEmpty());
}

TEST_F(EnvironmentTest, RedisTlsKeysAreReadCheckedAndTheirFilesLoadedByCheckConfig)
{
    const QByteArray absent = QFile::encodeName(dir.filePath("absent"));
    environment env(write_ini("[REDIS_SETTINGS]\nTLS=true\nTLS_CA_FILE=" + absent + "-ca.pem\nTLS_CERT_FILE=" + absent +
                              ".crt\nTLS_KEY_FILE=" + absent +
                              ".key\nTLS_SERVER_NAME=redis.internal\n"
                              "SENTINEL_TLS_SERVER_NAME=10.0.0.9\nTLS_VERIFY=none\n"));
    const redis::connection_config store = to_connection_config(env.get_redis_settings());
    EXPECT_TRUE(store.tls.enabled());
    EXPECT_EQ(store.tls.ca_file, absent + "-ca.pem");
    EXPECT_EQ(store.tls.key_file, absent + ".key");
    EXPECT_EQ(store.tls.server_name, "redis.internal");
    EXPECT_EQ(store.tls.verify, redis::tls_settings::verification::none);
    EXPECT_EQ(env.get_redis_settings()._sentinel_tls_server_name, "10.0.0.9");
    EXPECT_TRUE(env.check().isEmpty());
    QStringList remarks;
    for (const config_remark& r : cross_checks(env))
        remarks << (r.level == config_remark::weight::mistake ? "mistake: " : "note: ") + r.text;
    EXPECT_EQ(
        remarks.join('\n').toStdString(),
        QStringLiteral(
            "mistake: REDIS_SETTINGS/TLS: the CA file \"%1-ca.pem\" cannot be read: No such file or directory\n"
            "mistake: REDIS_SETTINGS/TLS: the key file \"%1.key\" cannot be read: No such file or directory\n"
            "mistake: REDIS_SETTINGS/TLS: the certificate file \"%1.crt\" cannot be read: No such file or directory")
            .arg(QString::fromUtf8(absent))
            .toStdString());
    environment off(write_ini("[REDIS_SETTINGS]\nTLS_CA_FILE=/etc/ssl/redis-ca.pem\n"));
    ASSERT_EQ(cross_checks(off).size(), 1);
    EXPECT_TRUE(cross_checks(off)[0].text.contains("TLS keys are set but TLS is not true"));

    environment hostile(
        write_ini("[REDIS_SETTINGS]\nTLS=yes\nTLS_CERT_FILE=/c.pem\nTLS_SERVER_NAME=\"a b\x1b\"\nTLS_VERIFY=off\n"));
    EXPECT_EQ(hostile.check(),
              (QStringList{
                  R"(REDIS_SETTINGS/TLS: "yes" is neither true nor false)",
                  R"(REDIS_SETTINGS/TLS_CERT_FILE: "/c.pem" is set without TLS_KEY_FILE)",
                  R"(REDIS_SETTINGS/TLS_SERVER_NAME: "a b\x1b" is neither a host name nor an IP address)",
                  R"(REDIS_SETTINGS/TLS_VERIFY: "off" is neither full nor none)",
              }));
}

// A directory stands for any file that exists but cannot be opened (tests run as root).
TEST_F(EnvironmentTest, FileThatExistsButCannotBeReadIsRefusedAndAMissingOneOnlyWhenNamed)
{
    environment unreadable(dir.path());
    EXPECT_EQ(unreadable.state_of_file(), environment::file_state::unreadable);
    const QStringList problems = unreadable.check();
    ASSERT_EQ(problems.size(), 1);
    EXPECT_TRUE(problems[0].startsWith(dir.path() + ": exists but cannot be read (")) << problems[0].toStdString();
    EXPECT_EQ(check_configuration(dir.path(), false), 1);

    EXPECT_EQ(environment(dir.filePath("absent.ini")).state_of_file(), environment::file_state::missing);
    EXPECT_EQ(check_configuration(dir.filePath("absent.ini"), false), 0);
    EXPECT_EQ(check_configuration(dir.filePath("absent.ini"), true), 1);
}

TEST_F(EnvironmentTest, ShutdownTimeoutThatTheUnitsStopTimeoutCutsShortIsANote)
{
    environment fits(write_ini("[GENERAL_SETTINGS]\nSHUTDOWN_TIMEOUT_MS=19000\n"));
    EXPECT_TRUE(cross_checks(fits).isEmpty());
    environment env(write_ini("[GENERAL_SETTINGS]\nSHUTDOWN_TIMEOUT_MS=19001\n"));
    const QList<config_remark> remarks = cross_checks(env);
    ASSERT_EQ(remarks.size(), 1);
    EXPECT_EQ(remarks[0].level, config_remark::weight::note);
    EXPECT_TRUE(
        remarks[0].text.startsWith("GENERAL_SETTINGS/SHUTDOWN_TIMEOUT_MS: a stop of up to 19001 ms does not end "
                                   "1000 ms before the packaged unit's TimeoutStopSec=20s"))
        << remarks[0].text.toStdString();
}

TEST_F(EnvironmentTest, PasswordsComeFromFilesOrCredentialsAndOneThatCannotBeHadIsRefusedWithoutItsContent)
{
    const auto put = [](const QString& path, const QByteArray& bytes) {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    };
    ASSERT_TRUE(QDir(dir.path()).mkpath("credentials"));
    put(dir.filePath("redis.pw"), "r3dis\n");
    put(dir.filePath("credentials/broker"), "br0ker\r\n");
    put(dir.filePath("credentials/sentinel"), "sent1nel");
    put(dir.filePath("two-lines"), "se\ncret\n");
    qputenv("CREDENTIALS_DIRECTORY", QFile::encodeName(dir.filePath("credentials")));
    environment env(
        write_ini("[REDIS_SETTINGS]\nAUTH=in-the-ini\nAUTH_FILE=" + QFile::encodeName(dir.filePath("redis.pw")) +
                  "\nSENTINEL_PASSWORD_FILE=sentinel\n[AMQP_SETTINGS]\nR_LOGIN=amqps://corvel:in-the-ini@h/\n"
                  "R_PASSWORD_FILE=broker\n"));
    EXPECT_EQ(env.get_redis_settings()._auth, "r3dis");
    EXPECT_EQ(env.get_redis_settings()._sentinel_password, "sent1nel");
    EXPECT_EQ(env.get_rabit_man_settings()._password, "br0ker");

    environment bad(write_ini("[REDIS_SETTINGS]\nAUTH_FILE=" + QFile::encodeName(dir.filePath("two-lines")) +
                              "\nSENTINEL_PASSWORD_FILE=" + QFile::encodeName(dir.path())  // a directory: unreadable
                              + "\n[AMQP_SETTINGS]\nR_PASSWORD_FILE=absent\n"));
    const QStringList problems = bad.check();
    qunsetenv("CREDENTIALS_DIRECTORY");
    ASSERT_EQ(problems.size(), 3) << problems.join('\n').toStdString();
    EXPECT_TRUE(problems[0].startsWith("AMQP_SETTINGS/R_PASSWORD_FILE: \"absent\" cannot be read ("))
        << problems[0].toStdString();
    EXPECT_TRUE(problems[1].contains("REDIS_SETTINGS/AUTH_FILE") && problems[1].contains("more than one line"))
        << problems[1].toStdString();
    EXPECT_TRUE(problems[2].startsWith("REDIS_SETTINGS/SENTINEL_PASSWORD_FILE")) << problems[2].toStdString();
    EXPECT_FALSE(problems.join(' ').contains("cret"));
    // A bare name outside systemd: no credential to read.
    EXPECT_TRUE(environment(write_ini("[AMQP_SETTINGS]\nR_PASSWORD_FILE=broker\n"))
                    .check()
                    .value(0)
                    .contains("CREDENTIALS_DIRECTORY is not set"));
}

TEST_F(EnvironmentTest, BrokerTlsKeysAreReadAndCheckLoadsTheirFiles)
{
    // A certificate with its key, and a key of another.
    const auto openssl = [](const QStringList& args) {
        QProcess p;
        p.start("openssl", args);
        return p.waitForFinished(10000) && p.exitCode() == 0;
    };
    const QString cert = dir.filePath("client.pem"), key = dir.filePath("client.key"),
                  other = dir.filePath("other.key");
    ASSERT_TRUE(openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days",
                         "1", "-subj", "/CN=corvel", "-keyout", key, "-out", cert}));
    ASSERT_TRUE(openssl({"genpkey", "-algorithm", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-out", other}));
    const auto ini = [&](const QString& amqp) { return write_ini("[AMQP_SETTINGS]\n" + amqp.toUtf8()); };

    environment good(ini("R_TLS_VERIFY=none\nR_TLS_CA_FILE=" + cert + "\nR_TLS_CERT_FILE=" + cert +
                         "\nR_TLS_KEY_FILE=" + key + "\n"));
    EXPECT_TRUE(good.check().isEmpty()) << good.check().join('\n').toStdString();
    const amqp::tls_settings tls = good.get_rabit_man_settings()._tls;
    EXPECT_EQ(tls.verify, amqp::tls_verify::none);
    EXPECT_EQ(tls.ca_file, cert);
    EXPECT_EQ(tls.cert_file, cert);
    EXPECT_EQ(tls.key_file, key);

    EXPECT_EQ(environment(ini("R_TLS_CERT_FILE=" + cert + "\nR_TLS_KEY_FILE=" + other + "\n")).check(),
              QStringList{"AMQP_SETTINGS: the key file " + other + " does not match the certificate file " + cert});
    const QStringList absent = environment(ini("R_TLS_CA_FILE=" + dir.filePath("absent.pem") + "\n")).check();
    EXPECT_TRUE(absent.value(0).startsWith("AMQP_SETTINGS: cannot read the CA file " + dir.filePath("absent.pem")))
        << absent.value(0).toStdString();
    const QStringList no_pem = environment(ini("R_TLS_CA_FILE=" + other + "\n")).check();
    EXPECT_TRUE(no_pem.value(0).startsWith("AMQP_SETTINGS: cannot use the CA file")) << no_pem.value(0).toStdString();
    EXPECT_EQ(environment(ini("R_TLS_VERIFY=off\nR_TLS_KEY_FILE=" + key + "\n")).check(),
              (QStringList{R"(AMQP_SETTINGS/R_TLS_VERIFY: "off" is neither full nor none)",
                           "AMQP_SETTINGS/R_TLS_KEY_FILE: \"" + key +
                               "\" is set without R_TLS_CERT_FILE (the certificate it is the key of)"}));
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

TEST_F(EnvironmentTest, QueueDurabilityAndArgumentsAreReadTypedAndBadOnesRefusedByName)
{
    environment absent(write_ini("[AMQP_SETTINGS]\nR_QUEUE=q\n"));
    const rabbit_api_config plain = absent.get_rabit_man_settings();
    EXPECT_EQ(plain._mode, queue_option::NoOptions);
    EXPECT_TRUE(plain._arguments.isEmpty());
    EXPECT_FALSE(plain.single_active_consumer());

    // Unquoted, the INI reader splits the list at its commas; it is read as written.
    environment set(
        write_ini("[AMQP_SETTINGS]\nR_QUEUE_DURABLE=true\n"
                  "R_QUEUE_ARGUMENTS=x-queue-type = quorum, x-single-active-consumer=true,x-delivery-limit=5\n"));
    const rabbit_api_config c = set.get_rabit_man_settings();
    EXPECT_EQ(c._mode, queue_option::Durable);
    EXPECT_EQ(c._arguments.keys().size(), 3);
    EXPECT_EQ(c._arguments.value("x-queue-type"), QVariant(QStringLiteral("quorum")));
    EXPECT_EQ(c._arguments.value("x-single-active-consumer").type(), QVariant::Bool);
    EXPECT_EQ(c._arguments.value("x-delivery-limit").type(), QVariant::LongLong);
    EXPECT_EQ(c._arguments.value("x-delivery-limit").toLongLong(), 5);
    EXPECT_TRUE(c.single_active_consumer());

    environment off(write_ini("[AMQP_SETTINGS]\nR_QUEUE_DURABLE=false\n"));
    EXPECT_EQ(off.get_rabit_man_settings()._mode, queue_option::NoOptions);

    const QVariantHash odd =
        parse_queue_arguments(" , x-max-length=-3 ,x-dlx=a=b, x-sac=True, x-big=99999999999999999999,x-e= ");
    EXPECT_EQ(odd.value("x-max-length").type(), QVariant::LongLong);
    EXPECT_EQ(odd.value("x-max-length").toLongLong(), -3);
    EXPECT_EQ(odd.value("x-dlx"), QVariant(QStringLiteral("a=b")));
    EXPECT_EQ(odd.value("x-sac"), QVariant(QStringLiteral("True")));  // not a boolean: only true and false are
    EXPECT_EQ(odd.value("x-big"), QVariant(QStringLiteral("99999999999999999999")));
    EXPECT_EQ(odd.value("x-e"), QVariant(QString()));
    EXPECT_EQ(odd.size(), 5);

    const auto refusal = [&](const QByteArray& amqp_settings) -> std::string {
        environment env(write_ini("[AMQP_SETTINGS]\n" + amqp_settings + "\n"));
        try {
            env.get_rabit_man_settings();
        } catch (const config_error& e) {
            return e.what();
        }
        return "accepted";
    };
    EXPECT_EQ(refusal("R_QUEUE_DURABLE=yes"), "AMQP_SETTINGS/R_QUEUE_DURABLE: \"yes\" is neither true nor false");
    EXPECT_EQ(refusal("R_QUEUE_ARGUMENTS=\"a=1, lonely\""),
              "AMQP_SETTINGS/R_QUEUE_ARGUMENTS: \"lonely\" is not of the form name=value");
    EXPECT_EQ(refusal("R_QUEUE_ARGUMENTS=\" = 1\""),
              "AMQP_SETTINGS/R_QUEUE_ARGUMENTS: \"= 1\" is not of the form name=value");
    EXPECT_EQ(refusal("R_QUEUE_ARGUMENTS=\"a=1, a = 2\""), "AMQP_SETTINGS/R_QUEUE_ARGUMENTS: \"a\" is given twice");
}

TEST_F(EnvironmentTest, LogLevelNamesAreExact)
{
    const auto writes_debug = [&](const QByteArray& level) {
        const QString log_path = dir.filePath("level.log");
        QFile::remove(log_path);
        environment env(
            write_ini("[GENERAL_SETTINGS]\nLOG_FILE_PATH=" + log_path.toUtf8() + "\nLOG_LEVEL=" + level + "\n"));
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

// SIGHUP: the level changes without a restart; a file with problems changes nothing.
TEST_F(EnvironmentTest, ReloadChangesTheLogLevelAndRefusesAFileWithProblems)
{
    const QString ini = dir.filePath("reload.ini"), log_path = dir.filePath("reload.log");
    const auto rewrite = [&](const QByteArray& level, int seconds_later) {
        QFile f(ini);
        f.open(QIODevice::WriteOnly | QIODevice::Truncate);
        f.write("[GENERAL_SETTINGS]\nLOG_FILE_PATH=" + log_path.toUtf8() + "\nLOG_LEVEL=" + level + "\n");
        f.flush();
        // An edit an operator makes: QSettings rereads a file whose time or size changed.
        f.setFileTime(QDateTime::currentDateTime().addSecs(seconds_later), QFileDevice::FileModificationTime);
    };
    rewrite("ERROR", 0);
    environment env(ini);
    auto log = env.get_logger(QString());
    log->debug() << "not yet";
    rewrite("DEBUG", 10);
    reload_log_settings(ini, *log);
    log->debug() << "now at DEBUG";
    rewrite("loud", 20);
    reload_log_settings(ini, *log);
    log->debug() << "still at DEBUG";
    ASSERT_TRUE(log->flush());
    QFile f(log_path);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray text = f.readAll();
    EXPECT_FALSE(text.contains("not yet"));
    EXPECT_TRUE(text.contains(" : Log settings changed on SIGHUP: LOG_LEVEL from ERROR to DEBUG\r\n"))
        << text.constData();
    EXPECT_TRUE(text.contains("Debug : now at DEBUG") && text.contains("Debug : still at DEBUG")) << text.constData();
    EXPECT_TRUE(
        text.contains("Error : Configuration not reloaded on SIGHUP, the running settings stay: "
                      "GENERAL_SETTINGS/LOG_LEVEL: \"loud\" is not one of OFF, ERROR, WARNING, INFORM, DEBUG\r\n"))
        << text.constData();
}

TEST_F(EnvironmentTest, HttpListenIsOffUnlessSetAndBadValuesAreRefusedByName)
{
    EXPECT_FALSE(environment(dir.filePath("absent.ini")).get_http_listen());
    EXPECT_FALSE(environment(write_ini("[GENERAL_SETTINGS]\nHTTP_LISTEN=\n")).get_http_listen());

    const std::optional<listen_address> v4 =
        environment(write_ini("[GENERAL_SETTINGS]\nHTTP_LISTEN=127.0.0.1:9470\n")).get_http_listen();
    ASSERT_TRUE(v4);
    EXPECT_EQ(v4->host, QHostAddress(QHostAddress::LocalHost));
    EXPECT_EQ(v4->port, 9470);
    const std::optional<listen_address> v6 =
        environment(write_ini("[GENERAL_SETTINGS]\nHTTP_LISTEN=[::1]:9470\n")).get_http_listen();
    ASSERT_TRUE(v6);
    EXPECT_EQ(v6->host, QHostAddress(QHostAddress::LocalHostIPv6));
    EXPECT_EQ(v6->text, "[::1]:9470");

    for (const char* bad : {"9470", "localhost:9470", "127.0.0.1:0", "127.0.0.1:65536", "127.0.0.1:http", "::1:9470",
                            "[127.0.0.1]:9470", "127.0.0.1"}) {
        try {
            parse_listen_address(QString::fromLatin1(bad));
            ADD_FAILURE() << bad << " accepted";
        } catch (const config_error& e) {
            EXPECT_EQ(std::string(e.what()).rfind("HTTP_LISTEN: \"" + std::string(bad) + "\" ", 0), 0u) << e.what();
        }
    }
}

}  // namespace
