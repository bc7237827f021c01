#pragma once

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

// A RabbitMQ broker on loopback for the tests: the one the test script started (ports in
// CORVEL_TEST_AMQP_PORT and CORVEL_TEST_AMQPS_PORT, its files in CORVEL_TEST_RABBIT_DIR), or one
// of our own on free ports, started through scripts/rabbit_local.sh. Only our own can be stopped
// and started again. The guest user (password guest) may log in; it has every permission on "/".
//
// Every look at the broker's state runs rabbitmqctl, which takes most of a second: ask once and
// look at the whole answer rather than polling in tight loops. Failures (rabbitmqctl exiting
// non-zero, timing out, or giving output we cannot read) throw std::runtime_error with its output.
class test_rabbit {
public:
    // The shared broker of this test process, started on first use and stopped at exit.
    static test_rabbit& shared();

    test_rabbit();  // always starts a broker of its own, with an amqps listener; takes ~6 s
    ~test_rabbit();

    quint16 port() const { return _port; }
    quint16 tls_port() const { return _tls_port; }  // 0 when the broker has no amqps listener
    QString dir() const { return _dir_path; }       // the broker's files
    // The CA that signed the amqps listener's certificate, which is for the name "localhost"
    // only; and a CA that signed nothing of the broker's.
    QString ca_file() const { return _dir_path + QStringLiteral("/tls/ca.pem"); }
    QString other_ca_file() const { return _dir_path + QStringLiteral("/tls/other-ca.pem"); }
    // A client certificate of that CA for the user corvel-client, whom the amqps listener logs
    // in by it (EXTERNAL) once the user exists.
    QString client_cert_file() const { return _dir_path + QStringLiteral("/tls/client.pem"); }
    QString client_key_file() const { return _dir_path + QStringLiteral("/tls/client.key"); }

    // amqp://guest:guest@127.0.0.1:PORT/VHOST with the vhost percent-encoded, so "/" gives
    // ".../%2F". Not ".../" alone: librabbitmq's amqp_parse_url reads that as the vhost "".
    QString uri(const QString& vhost = QStringLiteral("/")) const;
    // The same for amqps, on host "localhost" so that the certificate's name matches (or on
    // another host, 127.0.0.1 say, so that it does not).
    QString tls_uri(const QString& vhost = QStringLiteral("/"),
                    const QString& host = QStringLiteral("localhost")) const;

    void stop();   // only a broker of our own; takes ~3 s
    void start();  // again on the same ports and files; takes ~6 s

    // Runs rabbitmqctl against the broker with args (after "-q"); returns its standard output.
    QString ctl(const QStringList& args, int timeout_ms = 30000) const;
    // Runs a list_* command with the JSON formatter: one object per row, keyed by column name.
    // The table formatter does not keep the columns in the order asked (list_consumers) and
    // prints an empty string as [], hence JSON.
    QList<QJsonObject> rows(const QStringList& args, int timeout_ms = 30000) const;

    // Closes every client connection, in every vhost, giving reason to the clients (as reply
    // text of connection.close, code 320). Returns how many were closed. The broker does not
    // wait for the clients: a closed connection is listed, in state "closed", until its client
    // answers or drops the socket.
    int close_all_connections(const QString& reason = QStringLiteral("closed by the test"));
    // The same for the connections whose client-provided name begins with prefix.
    int close_connections_named(const QString& prefix, const QString& reason = QStringLiteral("closed by the test"));
    // The client-provided name (client property "connection_name") of every open connection,
    // sorted; "" for a connection that gave none. Connections closing or closed are left out, so
    // a test waiting for a client to connect again is not fooled by the old connection.
    QStringList connection_names() const;

    // Messages ready plus unacknowledged in the queue; -1 when there is no such queue (so a test
    // can wait for one to appear, or see one gone, without catching).
    int queue_messages(const QString& queue, const QString& vhost = QStringLiteral("/")) const;
    bool queue_exists(const QString& queue, const QString& vhost = QStringLiteral("/")) const;
    // The given list_queues columns of the queue, tab-separated in the order given (numbers in
    // decimal, booleans as true/false, tables and lists as compact JSON); a null QString when
    // there is no such queue.
    QString queue_info(const QString& queue, const QStringList& fields,
                       const QString& vhost = QStringLiteral("/")) const;
    // Deleting a queue that does not exist is no error, so tests can clear up before they run.
    void delete_queue(const QString& queue, const QString& vhost = QStringLiteral("/"));
    // Adds the vhost (no error when it exists) and gives guest every permission on it.
    void add_vhost(const QString& vhost);
    // The prefetch count of the consumers of the queue; -1 when it has none. A basic.qos with
    // global set limits the channel, not the consumer, and shows here as 0 (rabbitmqctl
    // list_channels shows it as global_prefetch_count). Throws when consumers differ.
    int consumer_prefetch(const QString& queue, const QString& vhost = QStringLiteral("/")) const;

private:
    test_rabbit(quint16 port, quint16 tls_port, const QString& dir);
    QJsonObject queue_row(const QString& queue, const QStringList& fields, const QString& vhost) const;

    quint16 _port = 0;
    quint16 _tls_port = 0;
    QString _dir_path;
    std::unique_ptr<QTemporaryDir> _own_dir;  // set for a broker of our own
    bool _running = false;
};
