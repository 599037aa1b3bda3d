// The agent as the velta program runs it: the agent library's own features
// plus those of the libraries built on it (which the agent's library cannot
// name without a cycle), the product-start heartbeat and the sensor driver's
// interface.
#pragma once

#include "velta/agent.h"

namespace VELTA::BL {

// DefaultFeatureFactories with the bases manager, the create-process notification, the queued
// notifications (file change, loaded image, registry, WMI activity, account
// logon), the user-mode API monitor and an image-track-changes database that
// the process handlers can use (ImageTrackChangesStore). The notification delivers to the broker
// proxy; without one in the agent its entry declines and the slot stays empty.
FeatureFactoryTable ProgramFeatureFactories();

// Makes the program's table, heartbeat, sensor interface and central-server
// producer those of the process-wide agent; call before
// SystemMonitorAgent::Instance is first used.
void InstallProgramFeatures();

// The broker's "Orsa" entry: the central-server producer (velta/orsa) over
// the MessageBroker section's OrsaServer and Throttling values.
void InstallOrsaServerProducer();

// The broker's "Syslog" entry: the syslog producer
// (velta/telemetry/producers/syslog) over the SyslogServer values.
void InstallSyslogProducer();

// The broker's "Jorv" entry: the industrial-security producer
// (velta/telemetry/producers/jorv) over the JorvServer values.
void InstallJorvProducer();

// The broker's "Kafka" entry: the Kafka producer (velta/telemetry/producers/kafka)
// over the MessageBroker section's Kafka values and the Application
// section's user description.
void InstallKafkaProducer();

// The broker's "Ytm" entry: the managed-protection producer
// (velta/telemetry/producers/ytm) with managed detection's user id and
// identity when it has them, else the user description's.
void InstallYtmProducer();

}  // namespace VELTA::BL
