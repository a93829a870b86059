// The asset record of this build's page: every file of the page's build is
// embedded byte for byte, and every script's policy hash is recomputed here.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>

#include <set>
#include <string>
#include <vector>

#include "config/config.h"

namespace cvn::config {
namespace {

using platform::AssetRecord;
using platform::EmbeddedFile;

QByteArray read(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    return file.readAll();
}

std::string policy_hash(const QByteArray& bytes) {
    return "'sha256-" + QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toBase64().toStdString() + "'";
}

bool is_script(const std::string& path) {
    const auto dot = path.rfind('.');
    const auto ext = dot == std::string::npos ? std::string() : path.substr(dot);
    return ext == ".js" || ext == ".mjs";
}

TEST(ConfigAssets, EmbeddedPageMatchesTheBuild) {
    if (!CVN_TEST_PAGE_BUILT) GTEST_SKIP() << "this build was configured without web/vite.config.ts";
    const AssetRecord& assets = embedded_assets();
    const QString dist = QStringLiteral(CVN_TEST_WEB_DIST);

    // Exactly the files of the page's build.
    std::set<std::string> on_disk;
    QDirIterator it(dist, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) on_disk.insert("/" + QDir(dist).relativeFilePath(it.next()).toStdString());
    std::set<std::string> embedded;
    for (const auto& f : assets.files) embedded.insert(f.path);
    EXPECT_EQ(embedded, on_disk);

    const EmbeddedFile* index = assets.find("/index.html");
    ASSERT_NE(index, nullptr);
    EXPECT_EQ(index->mime, "text/html");
    EXPECT_TRUE(index->inline_script_hashes.empty());

    std::vector<std::string> expected_hashes;
    for (const auto& f : assets.files) {
        const QByteArray bytes = read(QString::fromStdString(f.resource));
        EXPECT_FALSE(bytes.isNull()) << f.resource << " is not embedded";
        EXPECT_EQ(bytes, read(dist + QString::fromStdString(f.path))) << f.path;
        if (is_script(f.path)) {
            EXPECT_EQ(f.mime, "text/javascript") << f.path;
            expected_hashes.push_back(policy_hash(bytes));
        }
    }
    EXPECT_FALSE(expected_hashes.empty());
    EXPECT_EQ(assets.script_hashes, expected_hashes);
}

}  // namespace
}  // namespace cvn::config
