#include "capture/plot.h"

#include "capture/csv_reader.h"
#include "common/output_path.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

extern char** environ;

namespace f401daq {

namespace fs = std::filesystem;

namespace {

// File names reach gnuplot only as arguments (ARG1, ARG2), never as script text, and as
// absolute paths: a data file name starting with '<' or an output starting with '|' would
// otherwise make gnuplot run it as a command.
constexpr const char* kScript = R"gp(
set datafile separator ","
if (ARG3 eq "svg") {
    set terminal svg size 1000,500 dynamic noenhanced font "sans,11"
} else {
    set terminal pngcairo size 1000,500 noenhanced font "sans,10"
}
set output ARG2
set title ARG6 noenhanced
set xlabel "device time (s)"
set ylabel ARG5 noenhanced
set grid
set key off
plot ARG1 skip 1 using 1:(column(ARG4+0)) with lines linewidth 1.5 linecolor rgb "#1f5fa8"
unset output
)gp";

std::string lower_extension(const std::string& path)
{
    std::string ext = fs::path(path).extension().string();
    for (char& c : ext) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return ext;
}

struct TempFile {
    std::string path;
    ~TempFile()
    {
        if (!path.empty()) {
            ::unlink(path.c_str());
        }
    }
};

// A new file `dir`/`prefix`-XXXXXX that nobody else can have opened.
TempFile make_temp_in(const std::string& dir, const std::string& prefix, const std::string& content = "")
{
    std::string tmpl = dir + "/" + prefix + "-XXXXXX";
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    int fd = ::mkstemp(name.data());
    if (fd < 0) {
        throw std::runtime_error("cannot create a temporary file in " + tmpl + ": " + std::strerror(errno));
    }
    TempFile t{name.data()};
    bool ok = ::write(fd, content.data(), content.size()) == static_cast<long>(content.size());
    ::close(fd);
    if (!ok) {
        throw std::runtime_error("cannot write the temporary file " + t.path);
    }
    return t;
}

TempFile make_temp(const std::string& tag, const std::string& content)
{
    const char* dir = std::getenv("TMPDIR");
    return make_temp_in(dir != nullptr && *dir != '\0' ? dir : "/tmp", "f401daq-" + tag, content);
}

std::string slurp(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace

PlotFormat check_plot_output(const std::string& out)
{
    std::string ext = lower_extension(out);
    PlotFormat format;
    if (ext == ".png") {
        format = PlotFormat::Png;
    } else if (ext == ".svg") {
        format = PlotFormat::Svg;
    } else {
        throw std::invalid_argument("plot output " + out + ": the name must end in .png or .svg");
    }
    OutputTarget t = resolve_output(out, "plot output", false);
    fs::path dir = fs::absolute(t.path).parent_path();
    std::error_code ec;
    if (::access(dir.c_str(), W_OK) != 0 || (fs::exists(t.path, ec) && ::access(t.path.c_str(), W_OK) != 0)) {
        throw std::runtime_error("plot output " + describe_output(out, t) + " cannot be written (" +
                                 std::strerror(errno) + "); choose a folder you can write to");
    }
    return format;
}

void plot_csv(const std::string& csv, const std::string& out)
{
    PlotFormat format = check_plot_output(out);
    CsvShape shape = read_csv_shape(csv);
    if (shape.time_column != 1) {
        throw std::runtime_error(csv + ": device_time_s must be the first column");
    }
    bool volts = shape.volts_column != 0;
    std::string column = std::to_string(volts ? shape.volts_column : shape.value_column);
    std::string ylabel = volts ? "PA0 (V)" : "table value (-4095 to 4095)";
    std::string title = fs::path(csv).filename().string() + ": " + std::to_string(shape.rows) + " records";

    TempFile script = make_temp("plot", kScript);
    TempFile errors = make_temp("gnuplot-err", "");
    std::string csv_abs = fs::absolute(csv).string();
    // Drawn beside the target under a name of its own, and renamed over it only once gnuplot
    // has succeeded: a plot that fails leaves an earlier one as it was.
    std::string target = fs::absolute(resolve_output(out, "plot output", false).path).string();
    TempFile drawing =
        make_temp_in(fs::path(target).parent_path().string(), "." + fs::path(target).filename().string());
    const std::string& out_abs = drawing.path;
    mode_t mask = ::umask(0);
    ::umask(mask);
    ::chmod(out_abs.c_str(), 0666 & ~mask);  // mkstemp makes it 0600; a plot is as readable as any file
    std::vector<std::string> args = {"gnuplot", "-c",    script.path,
                                     csv_abs,   out_abs, format == PlotFormat::Svg ? "svg" : "png",
                                     column,    ylabel,  title};
    std::vector<char*> argv;
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errors.path.c_str(), O_WRONLY | O_TRUNC, 0);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, "gnuplot", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        if (rc == ENOENT) {
            throw std::runtime_error("gnuplot is not installed: sudo apt-get install gnuplot-nox");
        }
        throw std::runtime_error(std::string("cannot start gnuplot: ") + std::strerror(rc));
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    std::string said = slurp(errors.path);
    std::error_code ec;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !fs::exists(out_abs, ec) || fs::file_size(out_abs, ec) == 0) {
        throw std::runtime_error("gnuplot could not plot " + csv + " to " + out + (said.empty() ? "" : ":\n" + said));
    }
    if (std::rename(out_abs.c_str(), target.c_str()) != 0) {
        throw std::runtime_error("plot output " + out + ": renaming the finished plot " + out_abs + " to " + target +
                                 " failed: " + std::strerror(errno));
    }
    drawing.path.clear();  // it is the plot now
}

}  // namespace f401daq
