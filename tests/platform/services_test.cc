// Service records and control of the host (the daemon itself: tests/integration/service_test.cc).
#include "platform/services.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "platform/error.h"
#include "platform/processes.h"
#include "tests/support/temp_host.h"

namespace platform {
namespace {

// Drives the service control calls against a temporary host and checks what they leave behind
// through FindServiceRecord and QueryServiceStatus. Each test starts with its own host and a
// manager handle opened in SetUp; Create adds a service through that handle, and the test then
// opens, queries, controls, changes or deletes it. Refusals are checked by the false or invalid
// result and, in most places, by GetLastError straight after, before another call can replace the
// error. No service program is launched: where a running service is needed, the test process
// reports itself as one.
class ServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    manager_ = OpenSCManager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_TRUE(manager_.valid());
  }
  // Passes an empty display name and asks for automatic start. A refusal comes back as an invalid
  // handle with the error left in GetLastError, so tests of bad names can use it too.
  ScHandle Create(std::u16string_view name, std::u16string_view binary = u"QVNsvr.exe") {
    return CreateService(manager_, name, u"", SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                         SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, binary);
  }
  // Declared before the manager handle, so it is destroyed after it: the handle closes while its
  // host still exists.
  qvn::test::TempHost host_;
  ScHandle manager_;
};

TEST_F(ServicesTest, RecordsCreateOpenQueryDelete) {
  ScHandle created = Create(u"Quorvane", u"\"C:\\Program Files\\Quorvane\\QVNsvr.exe\"");
  ASSERT_TRUE(created.valid());
  // Lookup ignores case, yet the record keeps the spelling given at creation. The display name,
  // passed empty, reads back as the service name.
  std::optional<ServiceRecord> r = FindServiceRecord(u"QUORVANE");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->name, u"Quorvane");
  EXPECT_EQ(r->display_name, u"Quorvane");
  EXPECT_EQ(r->start_type, SERVICE_AUTO_START);
  EXPECT_EQ(r->state, SERVICE_STOPPED);

  // A name that differs only in case is the same service, so it cannot be created twice.
  EXPECT_FALSE(Create(u"quorvane").valid());
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_EXISTS);
  for (std::u16string_view bad : {u"", u"a\\b", u"a/b"}) {
    EXPECT_FALSE(Create(bad).valid());
    EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
  }
  EXPECT_FALSE(OpenService(manager_, u"Missing", SERVICE_ALL_ACCESS).valid());
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
  EXPECT_FALSE(OpenSCManager(u"\\\\other", nullptr, SC_MANAGER_ALL_ACCESS).valid());

  ScHandle service = OpenService(manager_, u"quorvane", SERVICE_ALL_ACCESS);
  ASSERT_TRUE(service.valid());
  SERVICE_STATUS status;
  ASSERT_TRUE(QueryServiceStatus(service, &status));
  EXPECT_EQ(status.dwCurrentState, SERVICE_STOPPED);
  EXPECT_FALSE(ControlService(service, SERVICE_CONTROL_STOP, &status));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_NOT_ACTIVE);
  // The service is stopped here as well, but the pause is refused as a control, not for the state.
  EXPECT_FALSE(ControlService(service, SERVICE_CONTROL_PAUSE, &status));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_SERVICE_CONTROL);

  // A stopped service is removed at once, although handles to it are still open; such a handle
  // then answers that the service does not exist.
  ASSERT_TRUE(DeleteService(service));
  EXPECT_FALSE(FindServiceRecord(u"Quorvane").has_value());
  EXPECT_FALSE(QueryServiceStatus(service, &status));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
}

TEST_F(ServicesTest, StartWithMissingProgramStaysStopped) {
  ScHandle service = Create(u"Quorvane", u"C:\\Program Files\\Quorvane\\NoSuch.exe -x");
  ASSERT_TRUE(service.valid());
  EXPECT_FALSE(StartService(service));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  SERVICE_STATUS status;
  ASSERT_TRUE(QueryServiceStatus(service, &status));
  // A failed start must not leave the record in a pending or running state.
  EXPECT_EQ(status.dwCurrentState, SERVICE_STOPPED);
}

TEST_F(ServicesTest, StatusReportsWriteTheRecord) {
  ASSERT_TRUE(Create(u"Quorvane").valid());
  const SERVICE_STATUS_HANDLE h = RegisterServiceCtrlHandler(u"Quorvane", [](uint32_t) {});
  ASSERT_NE(h, 0u);
  SERVICE_STATUS report;
  // Only type and state are filled in. The accepted controls read back below, STOP and SHUTDOWN,
  // are not set by this test.
  report.dwServiceType = SERVICE_WIN32;
  report.dwCurrentState = SERVICE_RUNNING;
  ASSERT_TRUE(SetServiceStatus(h, report));
  std::optional<ServiceRecord> r = FindServiceRecord(u"Quorvane");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->state, SERVICE_RUNNING);
  // The record takes the process id of whoever reports, here the test itself, which is alive when
  // the status is queried.
  EXPECT_EQ(r->pid, GetCurrentProcessId());
  ScHandle service = OpenService(manager_, u"Quorvane", SERVICE_ALL_ACCESS);
  SERVICE_STATUS status;
  ASSERT_TRUE(QueryServiceStatus(service, &status));
  EXPECT_EQ(status.dwCurrentState, SERVICE_RUNNING) << "its process lives";
  EXPECT_EQ(status.dwControlsAccepted, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN);

  // Deleted while running: marked, gone when it reports STOPPED.
  ASSERT_TRUE(DeleteService(service));
  // The error tells a service waiting for deletion from one that does not exist.
  EXPECT_FALSE(OpenService(manager_, u"Quorvane", SERVICE_ALL_ACCESS).valid());
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_MARKED_FOR_DELETE);
  report.dwCurrentState = SERVICE_STOPPED;
  ASSERT_TRUE(SetServiceStatus(h, report));
  EXPECT_FALSE(FindServiceRecord(u"Quorvane").has_value());
}

TEST_F(ServicesTest, DispatcherRefusesAProgramNotStartedAsService) {
  ::unsetenv(kServiceNameVariable);
  // Static because the table takes a plain function pointer: a lambda that captures a local would
  // not convert to one.
  static bool ran = false;
  const SERVICE_TABLE_ENTRY table[] = {{u"Quorvane", [](uint32_t, char16_t**) { ran = true; }},
                                       {nullptr, nullptr}};
  EXPECT_FALSE(StartServiceCtrlDispatcher(table));
  EXPECT_EQ(GetLastError(), ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
  ::setenv(kServiceNameVariable, "Other", 1);
  // Being started as a service is not enough; the name in the variable must also be in the table,
  // which holds only Quorvane.
  EXPECT_FALSE(StartServiceCtrlDispatcher(table));
  ::unsetenv(kServiceNameVariable);
  EXPECT_FALSE(ran);
}

TEST_F(ServicesTest, ConfigurationAndDescriptionChange) {
  ScHandle s = Create(u"Quorvane");
  // SERVICE_NO_CHANGE leaves a setting as created, so the own-process type survives while start
  // type and path are replaced.
  ASSERT_TRUE(ChangeServiceConfig(s, SERVICE_NO_CHANGE, SERVICE_DEMAND_START, SERVICE_NO_CHANGE,
                                  u"\"C:\\Q\\QVNsvr.exe\" -x", nullptr));
  ASSERT_TRUE(ChangeServiceConfig2(s, SERVICE_CONFIG_DESCRIPTION, u"What it does."));
  std::optional<ServiceRecord> r = FindServiceRecord(u"Quorvane");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->service_type, SERVICE_WIN32_OWN_PROCESS);
  EXPECT_EQ(r->start_type, SERVICE_DEMAND_START);
  EXPECT_EQ(r->binary_path, u"\"C:\\Q\\QVNsvr.exe\" -x");
  EXPECT_EQ(r->description, u"What it does.");
  EXPECT_FALSE(ChangeServiceConfig2(s, 2, u""));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_LEVEL);
}

// Without a filter daemon serving volumes the driver "QVN" does not run: it
// stops as a stopped service does and goes at once when deleted (while the
// daemon serves volumes: tests/integration/setup_test.cc).
TEST_F(ServicesTest, ADriverRecordIsNoProgram) {
  ScHandle driver = CreateService(manager_, u"QVN", u"", SERVICE_ALL_ACCESS, SERVICE_KERNEL_DRIVER,
                                  SERVICE_BOOT_START, SERVICE_ERROR_NORMAL,
                                  u"C:\\WINDOWS\\system32\\drivers\\QVN.sys");
  ASSERT_TRUE(driver);
  SERVICE_STATUS status;
  ASSERT_TRUE(QueryServiceStatus(driver, &status));
  EXPECT_EQ(status.dwServiceType, SERVICE_KERNEL_DRIVER);
  EXPECT_EQ(status.dwCurrentState, SERVICE_STOPPED);
  // The refusal concerns the kind of service: a program that is not found gives
  // ERROR_FILE_NOT_FOUND instead.
  EXPECT_FALSE(StartService(driver));
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
  EXPECT_FALSE(ControlService(driver, SERVICE_CONTROL_STOP, &status));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_NOT_ACTIVE);
  ASSERT_TRUE(DeleteService(driver));
  EXPECT_FALSE(FindServiceRecord(u"QVN"));
}

}  // namespace
}  // namespace platform
