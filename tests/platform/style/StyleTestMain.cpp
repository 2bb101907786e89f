// main() for the style tests: HOME and the XDG folders in a fresh temporary folder, a plain
// application object (the style manager needs nothing of the program's own), then every test.
// Listing the tests (discovery) needs no application object, so none is made for it.
#include <QApplication>
#include <QTemporaryDir>
#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    if (GTEST_FLAG_GET(list_tests)) {
        return RUN_ALL_TESTS();
    }
    QTemporaryDir home;
    if (!home.isValid()) {
        return 2;
    }
    qputenv("HOME", home.path().toLocal8Bit());
    for (const char* xdg : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"}) {
        qputenv(xdg, home.filePath(QString::fromLatin1(xdg)).toLocal8Bit());
    }
    qputenv("XDG_RUNTIME_DIR", home.path().toLocal8Bit()); // QTemporaryDir is mode 0700
    QApplication application(argc, argv);
    return RUN_ALL_TESTS();
}
