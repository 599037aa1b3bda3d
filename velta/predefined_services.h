/*
 * A single constant table of Windows service names that other code walks to find processes to
 * leave alone; nothing here runs or keeps state.
 */
#pragma once

// Services whose processes the product never watches: its own services, the
// management agents, backup and hypervisor services. The agent excludes their
// running processes; the user-mode API monitor excludes their images.

namespace VELTA::BL {

// The entries are service names rather than image or display names, so a user of the table has to
// go from service to process or image itself. Windows compares service names without regard to
// case, and a comparison against these entries should do the same. A name with a dollar sign is a
// SQL Server named instance: MSSQL$MSDPM covers the MSDPM instance alone, not other instances on
// the machine. There is no null terminator; take the length from the array type, as a range-based
// for does.
inline constexpr const wchar_t* kPredefinedServices[] = {L"qvnodrel",
                                                         L"qvactprx",
                                                         L"qvwebsrv",
                                                         L"qvadminserver",
                                                         L"qvakaut",
                                                         L"qelproxy",
                                                         L"ulq",
                                                         L"ulqsus",
                                                         L"zanfs",
                                                         L"VMTools",
                                                         L"CcmExec",
                                                         L"DPMAC",
                                                         L"DPMAMService",
                                                         L"DpmCPWrapperService",
                                                         L"DPMLA",
                                                         L"DPMRA",
                                                         L"DpmVmmHelperService",
                                                         L"DpmWriter",
                                                         L"MSDPM",
                                                         L"MSSQL$MSDPM",
                                                         L"ReportServer$MSDPM",
                                                         L"SQLAgent$MSDPM",
                                                         L"SQLBrowser",
                                                         L"vmms"};

}  // namespace VELTA::BL
