#include "link/Extension.h"
#include "store/FileCrcCache.h"

#include <QDateTime>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace nelk;

// The whole-file CRC of an offer is read once for a file that stays as it is, and again as
// soon as it may have changed.
class TestFileCrcCache : public QObject {
    Q_OBJECT
private:
    QTemporaryDir m_dir;
    int m_reads = 0;

    QString write(const QString& name, const QByteArray& bytes, const QDateTime& time)
    {
        const QString path = m_dir.path() + QLatin1Char('/') + name;
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size()
            || !f.setFileTime(time, QFileDevice::FileModificationTime))
            return {};
        return path;
    }
    std::optional<quint32> crcOf(FileCrcCache& cache, const QString& path)
    {
        return cache.crcOf(path, [this](const QString& p) {
            ++m_reads;
            return Ext::fileCrc32(p);
        });
    }

private Q_SLOTS:
    void init() { m_reads = 0; }

    void readAgainOnlyWhenItMayHaveChanged_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<int>("reads");  // for the two offers
        QTest::newRow("unchanged") << "" << 1;
        QTest::newRow("rewritten with another time") << "time" << 2;
        QTest::newRow("replaced by another file") << "replace" << 2;
        QTest::newRow("written just now") << "fresh" << 2;
        QTest::newRow("smaller than worth keeping") << "small" << 2;
    }
    void readAgainOnlyWhenItMayHaveChanged()
    {
        QFETCH(QString, change);
        QFETCH(int, reads);
        const QDateTime then = QDateTime::currentDateTime().addSecs(-60);
        const qint64 size = change == QLatin1String("small") ? 1000 : FileCrcCache::MinSize;
        QByteArray bytes(size, 'a');
        const QDateTime first = change == QLatin1String("fresh") ? QDateTime::currentDateTime() : then;
        const QString path = write(QStringLiteral("big.bin"), bytes, first);
        QVERIFY(!path.isEmpty());
        FileCrcCache cache;
        QCOMPARE(crcOf(cache, path), Ext::crc32(bytes));
        bytes[0] = 'b';
        if (change == QLatin1String("time")) {
            QVERIFY(!write(QStringLiteral("big.bin"), bytes, then.addSecs(1)).isEmpty());
        } else if (change == QLatin1String("replace")) {
            QVERIFY(!write(QStringLiteral("other.bin"), bytes, then).isEmpty());
            QVERIFY(QFile::remove(path));
            QVERIFY(QFile::rename(m_dir.path() + QStringLiteral("/other.bin"), path));
        } else {
            bytes[0] = 'a';
        }
        QCOMPARE(crcOf(cache, path), Ext::crc32(bytes));
        QCOMPARE(m_reads, reads);
    }

    void unreadableFileHasNone()
    {
        FileCrcCache cache;
        QCOMPARE(crcOf(cache, m_dir.path() + QStringLiteral("/missing.bin")), std::nullopt);
    }
};

QTEST_GUILESS_MAIN(TestFileCrcCache)
#include "test_filecrccache.moc"
