// The tools' command lines in one voice: kavrel-sim, kavrel-poll and kavrel-workbench, run as
// processes, word the same faults alike (two lines: the fault, then where the options are
// told), end with status 2 for them, and show their help alike (one line an option, -h and
// -v first).
#include <QtCore/QProcess>
#include <QtCore/QStringList>

#include <gtest/gtest.h>

#include <string>

namespace {

struct Ran {
    int status = -1;
    std::string out, err;
};

Ran run(const char* program, const QStringList& args) {
    QProcess p;
    p.setProcessChannelMode(QProcess::SeparateChannels);
    p.start(QString::fromLocal8Bit(program), args);
    Ran r;
    if (!p.waitForFinished(20000)) {
        p.kill();
        p.waitForFinished();
        ADD_FAILURE() << program << " did not end";
        return r;
    }
    r.status = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = p.readAllStandardOutput().toStdString();
    r.err = p.readAllStandardError().toStdString();
    return r;
}

struct Tool {
    const char* name;
    const char* path;
    const char* optionWithValue;  // an option that takes a value, and its value's name
    const char* valueName;
    const char* hostPortOption;   // an option that takes HOST:PORT (null: none)
};

// Where the help of an option starts on its line of --help: after the option, two or more
// blanks.
std::size_t helpColumn(const std::string& help, const std::string& option) {
    const std::size_t at = help.find("\n  " + option + "  ");
    if (at == std::string::npos) return std::string::npos;
    return help.find_first_not_of(' ', at + 3 + option.size()) - (at + 1);
}

const Tool tools[] = {
    {"kavrel-sim", KAVREL_SIM_PATH, "--port", "port", nullptr},
    {"kavrel-poll", KAVREL_POLL_PATH, "--tags", "file", "--tcp"},
#ifdef KAVREL_WORKBENCH_PATH
    {"kavrel-workbench", KAVREL_WORKBENCH_PATH, "--tags", "file", "--tcp"},
#endif
};

TEST(OneVoice, FaultsOfTheCommandLine) {
    for (const Tool& t : tools) {
        SCOPED_TRACE(t.name);
        struct Case {
            QStringList args;
            std::string fault;
        };
        std::vector<Case> cases = {
            {{QStringLiteral("--bogus")}, "unknown option '--bogus'"},
            {{QStringLiteral("-q")}, "unknown option '-q'"},
            {{QLatin1String(t.optionWithValue)},
             std::string(t.optionWithValue) + " needs a value (" + t.optionWithValue + " <" + t.valueName + ">)"},
            {{QStringLiteral("--help=all")}, "--help takes no value"},
        };
        if (t.hostPortOption)
            cases.push_back({{QStringLiteral("--tags"), QStringLiteral("t.txt"), QLatin1String(t.hostPortOption), QStringLiteral("::1:5020")},
                             std::string(t.hostPortOption) +
                                 " takes HOST:PORT, with an IPv6 address in brackets ([::1]:5020), not '::1:5020'"});
        for (const Case& c : cases) {
            const Ran r = run(t.path, c.args);
            EXPECT_EQ(r.status, 2);
            EXPECT_EQ(r.err, std::string(t.name) + ": " + c.fault + "\nTry '" + t.name + " --help' for the options.\n");
            EXPECT_TRUE(r.out.empty()) << r.out;
        }
    }
}

TEST(OneVoice, HelpAndVersion) {
    for (const Tool& t : tools) {
        SCOPED_TRACE(t.name);
        for (const char* option : {"--help", "-h"}) {
            const Ran help = run(t.path, {QLatin1String(option)});
            EXPECT_EQ(help.status, 0);
            EXPECT_TRUE(help.err.empty()) << help.err;
            EXPECT_EQ(help.out.rfind(std::string("Usage: ") + t.name + " [options]\n", 0), 0u) << help.out;
            const std::size_t options = help.out.find("\n\nOptions:\n  -h, --help ");
            ASSERT_NE(options, std::string::npos) << help.out;
            EXPECT_NE(help.out.find("\n  -v, --version ", options), std::string::npos);
            // One line an option, its help in the same column on every line.
            const std::string valueOption = std::string(t.optionWithValue) + " <" + t.valueName + ">";
            EXPECT_EQ(helpColumn(help.out, valueOption), helpColumn(help.out, "-h, --help")) << help.out;
            EXPECT_NE(helpColumn(help.out, valueOption), std::string::npos) << help.out;
        }
        const Ran version = run(t.path, {QStringLiteral("--version")});
        EXPECT_EQ(version.status, 0);
        EXPECT_EQ(version.out, std::string(t.name) + " " KAVREL_PROJECT_VERSION "\n");
    }
}

}  // namespace
