#include "amqp_peer.h"
#include "http_probe.h"
#include "notify_socket.h"
#include "rabbit_server.h"
#include "redis_server.h"
#include "status/service_status.h"

#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>
#include <QUuid>

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <cstring>

#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

// Runs the service binary as operators do and looks at what it leaves behind.
namespace {

quint32 closed_port()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

TEST(MetricsText, RendersEveryFamilyTypedWithCumulativeBucketsAndBoundedEscapedTypes)
{
    service_metrics m;
    for (int i = 0; i < 18; ++i)  // the last two beyond the named types
        m.commands.count(i == 0 ? QStringLiteral("odd\"type\\\n") : QStringLiteral("t%1").arg(i), true,
                         command_counters::outcome::done);
    m.commands.count(QStringLiteral("t1"), true, command_counters::outcome::retried);
    m.commands.count(QStringLiteral("no handler"), false, command_counters::outcome::rejected);
    for (double s : {0.0001, 0.003, 0.003, 20.0})
        m.transactions.executed.observe(s);
    m.state.consumer_connected = true;
    m.state.promotions.record(promotion_result{promotion_result::outcome::done, QString(), 7, -1, 1500});
    m.log_lines_dropped = 12;
    const exposition e(QByteArray::fromStdString(render_metrics(m)));
    EXPECT_TRUE(e.errors.isEmpty()) << e.errors.join('\n').toStdString();
    EXPECT_EQ(e.samples.value(R"(corvel_commands_total{type="odd\"type\\\n",outcome="done"})"), 1);
    EXPECT_EQ(e.samples.value(R"(corvel_commands_total{type="t1",outcome="retried"})"), 1);
    EXPECT_EQ(e.samples.value(R"(corvel_commands_total{type="other",outcome="done"})"), 2);
    EXPECT_EQ(e.samples.value(R"(corvel_commands_total{type="other",outcome="rejected"})"), 1);
    EXPECT_FALSE(e.samples.contains(R"(corvel_commands_total{type="t16",outcome="done"})"));
    EXPECT_EQ(e.samples.value(R"(corvel_redis_transaction_seconds_bucket{le="0.0005"})"), 1);
    EXPECT_EQ(e.samples.value(R"(corvel_redis_transaction_seconds_bucket{le="0.005"})"), 3);
    EXPECT_EQ(e.samples.value(R"(corvel_redis_transaction_seconds_bucket{le="10"})"), 3);
    EXPECT_EQ(e.samples.value(R"(corvel_redis_transaction_seconds_bucket{le="+Inf"})"), 4);
    EXPECT_EQ(e.samples.value(R"(corvel_broker_connected{connection="consumer"})"), 1);
    EXPECT_EQ(e.samples.value(R"(corvel_broker_connected{connection="publisher"})"), 0);
    EXPECT_EQ(e.samples.value(R"(corvel_promotions_total{outcome="done"})"), 1);
    EXPECT_EQ(e.samples.value("corvel_promoted_keys_total"), 7);
    EXPECT_EQ(e.samples.value("corvel_promotion_last_duration_seconds"), 1.5);
    EXPECT_GT(e.samples.value("corvel_promotion_last_success_timestamp_seconds"), 1.7e9);
    EXPECT_EQ(e.samples.value("corvel_redis_last_answer_age_seconds"), -1);
    EXPECT_TRUE(e.samples.contains("corvel_event_loop_lag_seconds"));
    EXPECT_EQ(e.samples.value("corvel_log_lines_dropped_total"), 12);
}

class ServiceProcessTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    QProcess service;

    void TearDown() override
    {
        if (service.state() != QProcess::NotRunning) {
            service.kill();
            service.waitForFinished(5000);
        }
    }

    void write(const QString& name, const QByteArray& text)
    {
        QFile f(dir.filePath(name));
        f.open(QIODevice::WriteOnly | QIODevice::Truncate);
        f.write(text);
    }

    QByteArray read(const QString& name)
    {
        QFile f(dir.filePath(name));
        f.open(QIODevice::ReadOnly);
        return f.readAll();
    }

    void start(const QStringList& args)
    {
        service.setWorkingDirectory(dir.path());
        service.start(QStringLiteral(CORVEL_BINARY), args);
        ASSERT_TRUE(service.waitForStarted(5000));
    }

    // Waits for the process to end on its own; its exit code, or -1 if it keeps running.
    int exit_code_within(int ms)
    {
        if (!service.waitForFinished(ms))
            return -1;
        return service.exitStatus() == QProcess::NormalExit ? service.exitCode() : -2;
    }

    bool wait_for(const std::function<bool()>& condition, int ms)
    {
        QElapsedTimer t;
        t.start();
        while (!condition()) {
            if (t.elapsed() > ms)
                return false;
            if (service.state() == QProcess::Running)
                service.waitForReadyRead(50);
            else
                QThread::msleep(50);
            stderr_text += service.readAllStandardError();
        }
        return true;
    }

    QByteArray stderr_text;

    // Starts the service with HTTP_LISTEN on a free port, its own queue and exchanges on the test
    // broker, Redis on redis_port; returns the HTTP port.
    quint16 start_with_http(quint32 redis_port)
    {
        const quint16 port = static_cast<quint16>(closed_port());
        write("corvel.ini", ("[GENERAL_SETTINGS]\nLOG_LEVEL=INFORM\nHTTP_LISTEN=127.0.0.1:" + QString::number(port) +
                             "\n[AMQP_SETTINGS]\nR_LOGIN=" + test_rabbit::shared().uri() + "\nR_EXCHANGE=" + out +
                             "\nR_QUEUE=" + queue + "\nR_BINDINGS=\"" + in +
                             ":svc.in\"\n[REDIS_SETTINGS]\nPORT=" + QString::number(redis_port) + "\n")
                                .toUtf8());
        start({});
        return port;
    }
    int threads()
    {
        QFile f(QStringLiteral("/proc/%1/status").arg(service.processId()));
        f.open(QIODevice::ReadOnly);
        static const QRegularExpression line(R"(\nThreads:\s+(\d+))");
        return line.match(QString::fromLatin1(f.readAll())).captured(1).toInt();
    }

    const QString in = unique_name("http.in");
    const QString out = unique_name("http.out");
    const QString queue = unique_name("http.q");
};

TEST_F(ServiceProcessTest, HelpIsAnInvalidCommandLineFollowedByTheUsageAndTheConfigurationCanBeChecked)
{
    for (const QString& option : {QStringLiteral("-h"), QStringLiteral("--help"), QStringLiteral("-c")}) {
        start({option});
        EXPECT_EQ(exit_code_within(5000), 1) << option.toStdString();
        EXPECT_TRUE(service.readAllStandardError().endsWith(
            "\nUsage: corvel [-c FILE] [--check-config] [--health] [--version]\n"));
    }
    start({"--version"});
    EXPECT_EQ(exit_code_within(5000), 0);
    EXPECT_EQ(service.readAllStandardOutput(), "corvel " CORVEL_VERSION "\n");

    write("bad.ini", "[AMQP_SETTINGS]\nR_PREF=abc\n");
    start({"--check-config", "-c", "bad.ini"});
    EXPECT_EQ(exit_code_within(5000), 1);
    EXPECT_EQ(service.readAllStandardOutput(),
              "bad.ini: AMQP_SETTINGS/R_PREF: \"abc\" is not a whole number from 0 to 2147483647\n");
    write("typo.ini", "[REDIS_SETTINGS]\nWAIT_REPLICA=1\n");
    start({"--check-config", "-c", "typo.ini"});
    EXPECT_EQ(exit_code_within(5000), 1);
    EXPECT_EQ(service.readAllStandardOutput(),
              "typo.ini: REDIS_SETTINGS/WAIT_REPLICA: unknown key, not read; did you mean WAIT_REPLICAS?\n");
    start({"--check-config", "-c", "absent.ini"});
    EXPECT_EQ(exit_code_within(5000), 1);
    start({"--check-config", "-c", CORVEL_SOURCE_DIR "/corvel.ini"});
    EXPECT_EQ(exit_code_within(5000), 0);
    EXPECT_TRUE(service.readAllStandardOutput().isEmpty());
    EXPECT_FALSE(QFile::exists(dir.filePath("corvel.log")));  // nothing was started
}

TEST_F(ServiceProcessTest, MissingConfigFileRunsOnDefaults)
{
    start({"-c", "does-not-exist.ini"});
    EXPECT_EQ(exit_code_within(1000), -1);  // still running
    EXPECT_TRUE(service.readAllStandardError().startsWith(
        "corvel: does-not-exist.ini: no such file; every key takes its default\n"));
    EXPECT_TRUE(QFile::exists(dir.filePath("corvel.log")));
    EXPECT_FALSE(QFile::exists(dir.filePath("does-not-exist.ini")));
}

TEST_F(ServiceProcessTest, LogFileIsAppendedInTheLineFormat)
{
    write("corvel.ini", "[REDIS_SETTINGS]\nPORT=" + QByteArray::number(closed_port()) + "\n");
    write("corvel.log", "an earlier line\r\n");
    start({});
    ASSERT_TRUE(wait_for([&] { return read("corvel.log").contains("start-up"); }, 5000))
        << read("corvel.log").constData();
    const QByteArray text = read("corvel.log");
    EXPECT_TRUE(text.startsWith("an earlier line\r\n"));
    const QRegularExpression line(
        R"(^an earlier line\r\n\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3}0x[0-9a-f]+ Error : Cannot look for staging keys at start-up: [^\r\n]+\r\n)"
        R"((\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3}0x[0-9a-f]+ Error : [^\r\n]+\r\n)*$)");  // then the broker's refusals
    EXPECT_TRUE(line.match(QString::fromLatin1(text)).hasMatch()) << text.constData();
}

// As logrotate does without copytruncate: the file is moved away, SIGHUP, and the lines go on in
// a new file. SIGTERM then stops the service cleanly even with no broker to talk to.
// Under systemd it is started (READY=1) with no broker to consume from: STATUS= says so, and
// systemd does not restart it for a start that never ends.
TEST_F(ServiceProcessTest, SighupReopensTheLogFileAndSigtermStopsCleanly)
{
    write("corvel.ini", "[GENERAL_SETTINGS]\nLOG_LEVEL=INFORM\n[AMQP_SETTINGS]\nR_LOGIN=amqp://guest:guest@127.0.0.1:" +
                            QByteArray::number(closed_port()) +
                            "/\n[REDIS_SETTINGS]\nPORT=" + QByteArray::number(closed_port()) + "\n");
    notify_socket systemd(dir.filePath("notify"));
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("NOTIFY_SOCKET"), systemd.path());
    service.setProcessEnvironment(environment);
    start({});
    ASSERT_TRUE(wait_for([&] { return systemd.received().contains("STATUS=connecting to the broker"); }, 5000))
        << systemd.received().join(' ').toStdString();
    EXPECT_EQ(systemd.received().first(), "READY=1");
    ASSERT_TRUE(wait_for([&] { return read("corvel.log").contains("starting (pid"); }, 5000))
        << read("corvel.log").constData();
    ASSERT_TRUE(QFile::rename(dir.filePath("corvel.log"), dir.filePath("corvel.log.1")));
    ::kill(static_cast<pid_t>(service.processId()), SIGHUP);
    ASSERT_TRUE(wait_for([&] { return read("corvel.log").contains("Log file reopened on SIGHUP"); }, 5000));
    EXPECT_TRUE(read("corvel.log.1").contains("starting (pid"));
    EXPECT_FALSE(read("corvel.log.1").contains("reopened"));

    service.terminate();
    EXPECT_EQ(exit_code_within(15000), 0);
    EXPECT_TRUE(read("corvel.log").contains("Stopped cleanly")) << read("corvel.log").constData();
}

TEST_F(ServiceProcessTest, UnopenableLogFileIsReportedOnceAndTheServiceRuns)
{
    write("corvel.ini", "[GENERAL_SETTINGS]\nLOG_FILE_PATH=no/such/dir/corvel.log\n");
    start({});
    EXPECT_EQ(exit_code_within(1000), -1);
    const QByteArray err = service.readAllStandardError();
    EXPECT_TRUE(err.contains("no/such/dir/corvel.log")) << err.constData();
    EXPECT_EQ(err.count('\n'), 1) << err.constData();
}

TEST_F(ServiceProcessTest, BadValuesStopStartUpWithOneLineOnStandardErrorAndInTheLog)
{
    write("corvel.ini",
          "[AMQP_SETTINGS]\nR_BINDINGS=\"norva.auth:clients.devices, oops\"\n[REDIS_SETTINGS]\nPORT=abc\n");
    start({});
    EXPECT_EQ(exit_code_within(5000), 1);
    const QByteArray err = service.readAllStandardError();
    EXPECT_EQ(err.count('\n'), 1) << err.constData();
    EXPECT_TRUE(err.contains("AMQP_SETTINGS/R_BINDINGS: \"oops\"") && err.contains("REDIS_SETTINGS/PORT: \"abc\""))
        << err.constData();
    const QByteArray log = read("corvel.log");
    EXPECT_EQ(log.count("\r\n"), 1);
    EXPECT_TRUE(log.contains(" Error : Configuration refused, the service does not start: ") &&
                log.contains("PORT: \"abc\""))
        << log.constData();
}

TEST_F(ServiceProcessTest, HttpStatusServesHealthReadinessAndMetricsAndOutlastsAbusiveClients)
{
    test_redis redis;  // of its own, to be restarted
    amqp_peer peer(test_rabbit::shared().uri());
    peer.declare_exchange(in);
    peer.declare_exchange(out);
    peer.listen(out, "peer.#");
    const quint16 port = start_with_http(redis.port());
    const auto command = [](int modem) {
        return QJsonObject{
            {"msg_type", "clients_devices"},
            {"sender", "peer.http"},
            {"cmd_id", QUuid::createUuid().toString()},
            {"data", QJsonArray{QJsonObject{{"api_key", "k"}, {"client_id", 1}, {"modem_ids", QJsonArray{modem}}}}}};
    };
    ASSERT_TRUE(wait_until([&] { return http(port, "/healthz").status == 200; }, 5000));
    EXPECT_EQ(http(port, "/healthz").body, "ok\n");
    ASSERT_TRUE(wait_until([&] { return http(port, "/readyz").status == 200; }, 30000))
        << http(port, "/readyz").body.constData();
    EXPECT_EQ(http(port, "/readyz").body, "ready\n");
    EXPECT_EQ(http(port, "/nowhere").status, 404);
    EXPECT_EQ(http(port, "/metrics", "POST").status, 405);
    EXPECT_EQ(http(port, "/metrics", "HEAD").status, 200);

    const QString done = R"(corvel_commands_total{type="clients_devices",outcome="done"})";
    EXPECT_FALSE(exposition(http(port, "/metrics").body).samples.contains(done));  // no such command yet
    for (int i = 0; i < 2; ++i)
        peer.publish_json(in, "svc.in", command(i));
    ASSERT_TRUE(peer.wait_for(2, 10000));
    http_reply metrics;
    EXPECT_TRUE(wait_until(
        [&] {
            metrics = http(port, "/metrics");
            return exposition(metrics.body).samples.value(done) == 2;
        },
        5000))
        << metrics.body.constData();
    const exposition e(metrics.body);
    EXPECT_TRUE(e.errors.isEmpty()) << e.errors.join('\n').toStdString();
    EXPECT_EQ(e.samples.value("corvel_redis_transaction_seconds_count"), 2);
    EXPECT_EQ(e.samples.value(R"(corvel_broker_connected{connection="publisher"})"), 1);
    EXPECT_EQ(e.samples.value("corvel_consuming"), 1);

    // Types nobody handles, however many and long, are counted together: the metrics stay small.
    for (int i = 0; i < 40; ++i)
        peer.publish_json(
            in, "svc.in",
            {{"msg_type", QString(10000, QChar('a' + i % 26)) + QString::number(i)}, {"sender", "peer.http"}});
    const QString junk = R"(corvel_commands_total{type="other",outcome="rejected"})";
    EXPECT_TRUE(wait_until(
        [&] {
            metrics = http(port, "/metrics");
            return exposition(metrics.body).samples.value(junk) == 40;
        },
        10000))
        << metrics.body.left(2000).constData();
    EXPECT_LT(metrics.body.size(), 64 * 1024);

    // Garbage and a 100 KiB header get an error or a closed connection, never an answer.
    EXPECT_NE(parse_reply(exchange(connect_local(port), QByteArray("\x01\x02 garbage \xff\r\n\r\n"))).status, 200);
    const QByteArray huge = "GET /healthz HTTP/1.1\r\nX-Big: " + QByteArray(100 * 1024, 'a') + "\r\n\r\n";
    const http_reply refused = parse_reply(exchange(connect_local(port), huge));
    EXPECT_TRUE(refused.status == 0 || refused.status >= 400) << refused.status;

    // A client sending a byte a second holds nobody else up.
    const int slow = connect_local(port);
    for (const char c : QByteArray("GET")) {
        ASSERT_EQ(::send(slow, &c, 1, MSG_NOSIGNAL), 1);
        EXPECT_EQ(http(port, "/healthz").status, 200);
        QThread::sleep(1);
    }
    EXPECT_EQ(http(port, "/healthz").status, 200);
    ::close(slow);

    // With the descriptor limit at 1,024, 1,100 idle connections from another client: others are
    // still answered, no thread is made for them, and the service still gets back to Redis and
    // the broker after each has gone, and answers commands.
    const QString pid = QString::number(service.processId());
    ASSERT_EQ(QProcess::execute("prlimit", {"--pid", pid, "--nofile=1024:1024"}), 0);
    rlimit own{};
    ::getrlimit(RLIMIT_NOFILE, &own);
    own.rlim_cur = std::max<rlim_t>(own.rlim_cur, std::min<rlim_t>(own.rlim_max, 4096));
    ::setrlimit(RLIMIT_NOFILE, &own);
    const int threads_before = threads();
    std::vector<int> idle;
    for (int i = 0; i < 1100; ++i)
        idle.push_back(connect_local(port, "127.0.0.2"));
    EXPECT_EQ(http(port, "/healthz").status, 200);
    EXPECT_LE(threads(), threads_before);
    redis.stop();
    redis.start();
    EXPECT_GE(test_rabbit::shared().close_connections_named("corvel"), 2);
    for (int i = 0; i < 2; ++i)
        peer.publish_json(in, "svc.in", command(i));
    EXPECT_TRUE(peer.wait_for(4, 30000)) << read("corvel.log").constData();
    for (const int fd : idle)
        if (fd >= 0)
            ::close(fd);
    EXPECT_TRUE(wait_until([&] { return http(port, "/readyz").status == 200; }, 10000));
    EXPECT_LE(threads(), threads_before);
    EXPECT_TRUE(read("corvel.log").contains("HTTP status listening on 127.0.0.1:" + QByteArray::number(port)));

    // A stuck event loop: only the main thread is stopped (ptrace stops one thread), so the
    // listener's thread answers, and it says the loop no longer turns.
    const pid_t loop_thread = static_cast<pid_t>(service.processId());
    ASSERT_EQ(::ptrace(PTRACE_SEIZE, loop_thread, nullptr, nullptr), 0) << std::strerror(errno);
    ASSERT_EQ(::ptrace(PTRACE_INTERRUPT, loop_thread, nullptr, nullptr), 0);
    http_reply stuck;
    EXPECT_TRUE(wait_until([&] { return (stuck = http(port, "/healthz")).status == 503; }, 10000)) << stuck.status;
    int status = 0;
    ::waitpid(loop_thread, &status, __WALL);  // the stop, which detaching needs
    ASSERT_EQ(::ptrace(PTRACE_DETACH, loop_thread, nullptr, nullptr), 0) << std::strerror(errno);
    EXPECT_TRUE(wait_until([&] { return http(port, "/healthz").status == 200; }, 5000));
}

TEST_F(ServiceProcessTest, HttpReadinessNamesRedisWhenItDoesNotAnswer)
{
    amqp_peer peer(test_rabbit::shared().uri());
    peer.declare_exchange(in);
    const quint16 port = start_with_http(closed_port());
    http_reply ready;
    EXPECT_TRUE(wait_until(
        [&] {
            ready = http(port, "/readyz");
            return ready.body.contains("Redis");
        },
        30000))
        << ready.body.constData();
    EXPECT_EQ(ready.status, 503);
    EXPECT_TRUE(ready.body.startsWith("not ready: Redis has not answered")) << ready.body.constData();
    EXPECT_EQ(http(port, "/healthz").status, 200);
}

// Two instances consuming one queue at once would write a client's commands out of order: the
// second refuses, unless told it may.
TEST_F(ServiceProcessTest, SecondConsumerWithoutSingleActiveConsumerRefusesToConsumeAndExits)
{
    amqp_peer peer(test_rabbit::shared().uri());
    peer.declare_exchange(in);
    const quint16 port = start_with_http(test_redis::shared().port());
    ASSERT_TRUE(wait_until([&] { return http(port, "/readyz").status == 200; }, 30000));
    const QByteArray ini = read("corvel.ini").replace("HTTP_LISTEN=", "LOG_FILE_PATH=second.log\n;");
    write("second.ini", ini);
    QProcess second;
    second.setWorkingDirectory(dir.path());
    second.start(QStringLiteral(CORVEL_BINARY), {"-c", "second.ini"});
    ASSERT_TRUE(second.waitForFinished(20000)) << read("second.log").constData();
    EXPECT_EQ(second.exitCode(), 1);
    EXPECT_TRUE(read("second.log").contains("1 other consumer(s) and no single active consumer"))
        << read("second.log").constData();
    EXPECT_EQ(http(port, "/readyz").status, 200);  // the first goes on
}

// The one test that waits the real interval: staging keys found at start-up are promoted 21 s
// after the instance takes its first delivery (before it, they may be another instance's open
// sequence), and a device_parameters command is delivery enough.
TEST_F(ServiceProcessTest, LeftoverStagingKeysArePromotedOneIntervalAfterTheFirstDelivery)
{
    test_redis& server = test_redis::shared();
    redis_probe probe(server.port());
    probe.flush();
    probe.run({"SADD", "tmp:dev:clients:42", "K"});
    amqp_peer peer(test_rabbit::shared().uri());
    peer.declare_exchange(in);
    peer.declare_exchange(out);
    peer.listen(out, "peer.#");
    const quint16 port = start_with_http(server.port());
    ASSERT_TRUE(wait_until([&] { return http(port, "/readyz").status == 200; }, 30000));
    QElapsedTimer since_delivery;
    wait_for([] { return false; }, 1500);
    EXPECT_TRUE(probe.exists("tmp:dev:clients:42"));
    peer.publish_json(in, "svc.in",
                      {{"msg_type", "device_parameters"},
                       {"sender", "peer.x"},
                       {"cmd_id", QUuid::createUuid().toString()},
                       {"data", QJsonArray{}}});
    since_delivery.start();
    ASSERT_TRUE(peer.wait_for(1, 10000));
    ASSERT_TRUE(wait_for([&] { return probe.exists("dev:clients:42"); }, 30000));
    EXPECT_GE(since_delivery.elapsed(), 20500);
    EXPECT_FALSE(probe.exists("tmp:dev:clients:42"));
    EXPECT_TRUE(wait_for([&] { return stderr_text.contains("Sequence end, end rename \"tmp:\"\t"); }, 2000))
        << stderr_text.constData();
    EXPECT_TRUE(stderr_text.contains("Sequence end, start rename \"tmp:\"\t QDateTime(")) << stderr_text.constData();
}

}  // namespace
