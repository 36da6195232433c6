-- Removes what identifies the patient from the object in Data, following the DICOM
-- standard's basic confidentiality profile: names, identifiers, addresses, dates and free
-- texts are emptied or removed, and the study, series, instance and frame of reference UIDs
-- are replaced. The replacement UIDs are kept in the server's UID table, so that every image
-- of a study gets the same new study UID, and changeuidback() finds the old one again.
--
-- command_line, when the caller sets it, is the new patient ID: the "anonymize:" server
-- command passes the ID it was given, a WADO request its "anonymize" value. Without one (the
-- server passes "NULL" then), or with "yes", the new ID is made up: a new UID for the old ID,
-- kept in the UID table like the replaced UIDs, so that one patient always gets the same new
-- ID, two patients never share one, and changeuidback() gives the old ID again.
--
-- Private elements are left as they are, except the two that the server's built-in
-- anonymizer also empties; remove others here when your modalities write identifying data
-- into private groups.

local function text(value)
  if value == nil then return '' end
  return tostring(value)
end

local made_up = { [''] = true, ['yes'] = true, ['NULL'] = true }

local new_id = text(command_line)
if made_up[new_id] then
  local old_id = text(Data.PatientID)
  new_id = old_id ~= '' and changeuid(old_id) or nil
  -- Without the UID table (no database), or for an empty ID, a checksum still keeps one
  -- patient's images together.
  if new_id == nil or new_id == '' then new_id = 'ANON' .. text(crc(old_id)) end
end

-- Replaced by the new identity.
Data['0010,0010'] = new_id           -- PatientName
Data['0010,0020'] = new_id           -- PatientID

-- Emptied: elements that many objects must hold, even without a value.
local emptied = {
  '0008,0020', '0008,0030',          -- StudyDate, StudyTime
  '0008,0023', '0008,0033',          -- ContentDate, ContentTime
  '0008,0050',                       -- AccessionNumber
  '0008,0090',                       -- ReferringPhysicianName
  '0010,0030',                       -- PatientBirthDate
  '0010,0040',                       -- PatientSex
  '0020,0010',                       -- StudyID
  '0009,1200', '0051,1010',          -- two private elements known to carry identity
}
for _, tag in ipairs(emptied) do
  if Data[tag] ~= nil then Data[tag] = '' end
end

-- Removed.
local removed = {
  '0008,0021', '0008,0022', '0008,002a', '0008,0031', '0008,0032', -- series and acquisition times
  '0008,0080', '0008,0081',          -- InstitutionName, InstitutionAddress
  '0008,0092', '0008,0094',          -- ReferringPhysicianAddress, ...TelephoneNumbers
  '0008,1010',                       -- StationName
  '0008,1030', '0008,103e',          -- StudyDescription, SeriesDescription
  '0008,1040',                       -- InstitutionalDepartmentName
  '0008,1048', '0008,1050',          -- PhysiciansOfRecord, PerformingPhysicianName
  '0008,1060', '0008,1070',          -- NameOfPhysiciansReadingStudy, OperatorsName
  '0008,1080',                       -- AdmittingDiagnosesDescription
  '0008,1110', '0008,1111', '0008,1120', '0008,1140', -- references to studies, steps, patients, images
  '0008,2111',                       -- DerivationDescription
  '0010,0032',                       -- PatientBirthTime
  '0010,1000', '0010,1001', '0010,1002', -- OtherPatientIDs, ...Names, ...IDsSequence
  '0010,1005',                       -- PatientBirthName
  '0010,1010', '0010,1020', '0010,1030', -- PatientAge, PatientSize, PatientWeight
  '0010,1040', '0010,1060',          -- PatientAddress, PatientMotherBirthName
  '0010,1090',                       -- MedicalRecordLocator
  '0010,2150', '0010,2152', '0010,2154', -- CountryOfResidence, RegionOfResidence, telephones
  '0010,2160', '0010,2180',          -- EthnicGroup, Occupation
  '0010,21b0', '0010,21f0',          -- AdditionalPatientHistory, PatientReligiousPreference
  '0010,4000',                       -- PatientComments
  '0018,1000', '0018,1030',          -- DeviceSerialNumber, ProtocolName
  '0020,4000',                       -- ImageComments
  '0032,1032', '0032,1060',          -- RequestingPhysician, RequestedProcedureDescription
  '0038,0010', '0038,0300', '0038,0400', -- AdmissionID, CurrentPatientLocation, residence
  '0040,0244', '0040,0245', '0040,0253', '0040,0254', -- performed procedure step
  '0040,0275',                       -- RequestAttributesSequence
}
for _, tag in ipairs(removed) do
  if Data[tag] ~= nil then Data[tag] = nil end
end

-- Replaced UIDs; one that cannot be changed is kept rather than lost.
local uids = {
  '0020,000d', '0020,000e', '0008,0018', -- StudyInstanceUID, SeriesInstanceUID, SOPInstanceUID
  '0020,0052', '0008,0014',          -- FrameOfReferenceUID, InstanceCreatorUID
}
for _, tag in ipairs(uids) do
  local old = Data[tag]
  if old ~= nil and text(old) ~= '' then
    local new = changeuid(text(old))
    if new ~= nil then Data[tag] = new end
  end
end

Data['0012,0062'] = 'YES'            -- PatientIdentityRemoved
Data['0012,0063'] = 'tarvo basic profile' -- DeidentificationMethod
