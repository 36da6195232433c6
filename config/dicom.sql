/*
   Table layout of the image database.

   Each row: { group, element, "column", length, SQL type, DICOM type }.
   The first row of a level is its key; the last row of the study, series
   and image levels links a row to the level above and carries the name of
   that level's key. Column names have at most 10 characters, none is a
   reserved word, and none is part of another name of its table. Dates are
   SQL_C_DATE (char(8)); times are SQL_C_CHAR. Elements that no row lists
   are not searched. Comments are allowed only between sections.

   Worklist rows may add the HL7 item that fills the column: a segment,
   field and part (PID.3, OBR.7.DATE), or *AN (a generated accession
   number) or *UI (a generated UID).
*/

*Patient*
{
  { 0x0010, 0x0020, "PatientID", 64, SQL_C_CHAR, DT_STR },
  { 0x0010, 0x0010, "PatientNam", 64, SQL_C_CHAR, DT_STR },
  { 0x0010, 0x0030, "PatientBir", 8, SQL_C_DATE, DT_DATE },
  { 0x0010, 0x0040, "PatientSex", 16, SQL_C_CHAR, DT_STR }
}

*Study*
{
  { 0x0020, 0x000d, "StudyInsta", 64, SQL_C_CHAR, DT_UI },
  { 0x0008, 0x0020, "StudyDate", 8, SQL_C_DATE, DT_DATE },
  { 0x0008, 0x1030, "StudyDescr", 64, SQL_C_CHAR, DT_STR },
  { 0x0008, 0x0061, "StudyModal", 64, SQL_C_CHAR, DT_MSTR },
  { 0x0008, 0x0030, "StudyTime", 16, SQL_C_CHAR, DT_TIME },
  { 0x0020, 0x0010, "StudyID", 16, SQL_C_CHAR, DT_STR },
  { 0x0008, 0x0050, "AccessionN", 16, SQL_C_CHAR, DT_STR },
  { 0x0008, 0x0090, "ReferPhysi", 64, SQL_C_CHAR, DT_STR },
  { 0x0010, 0x1010, "PatientAge", 16, SQL_C_CHAR, DT_STR },
  { 0x0010, 0x0010, "PatientNam", 64, SQL_C_CHAR, DT_STR },
  { 0x0010, 0x0020, "PatientID", 64, SQL_C_CHAR, DT_STR }
}

*Series*
{
  { 0x0020, 0x000e, "SeriesInst", 64, SQL_C_CHAR, DT_UI },
  { 0x0008, 0x0021, "SeriesDate", 8, SQL_C_DATE, DT_DATE },
  { 0x0008, 0x0031, "SeriesTime", 16, SQL_C_CHAR, DT_TIME },
  { 0x0008, 0x103e, "SeriesDesc", 64, SQL_C_CHAR, DT_STR },
  { 0x0008, 0x0060, "Modality", 16, SQL_C_CHAR, DT_STR },
  { 0x0020, 0x0011, "SeriesNumb", 12, SQL_C_CHAR, DT_STR },
  { 0x0018, 0x0015, "BodyPartEx", 16, SQL_C_CHAR, DT_STR },
  { 0x0010, 0x0020, "SeriesPat", 64, SQL_C_CHAR, DT_STR },
  { 0x0020, 0x000d, "StudyInsta", 64, SQL_C_CHAR, DT_UI }
}

*Image*
{
  { 0x0008, 0x0018, "SOPInstanc", 64, SQL_C_CHAR, DT_UI },
  { 0x0008, 0x0016, "SOPClassUI", 64, SQL_C_CHAR, DT_UI },
  { 0x0020, 0x0013, "ImageNumbe", 12, SQL_C_CHAR, DT_STR },
  { 0x0008, 0x0023, "ImageDate", 8, SQL_C_DATE, DT_DATE },
  { 0x0008, 0x0033, "ImageTime", 16, SQL_C_CHAR, DT_TIME },
  { 0x0020, 0x1041, "SliceLocat", 16, SQL_C_CHAR, DT_STR },
  { 0x0028, 0x0008, "NumberOfFr", 12, SQL_C_CHAR, DT_STR },
  { 0x0028, 0x0010, "ImgRows", 6, SQL_C_CHAR, DT_UINT16 },
  { 0x0028, 0x0011, "ImgColumns", 6, SQL_C_CHAR, DT_UINT16 },
  { 0x0010, 0x0020, "ImagePat", 64, SQL_C_CHAR, DT_STR },
  { 0x0020, 0x000e, "SeriesInst", 64, SQL_C_CHAR, DT_UI }
}

*WorkList*
{
  { 0x0008, 0x0050, "AccessionN", 16, SQL_C_CHAR, DT_STR, "OBR.3" },
  { 0x0010, 0x0020, "PatientID", 64, SQL_C_CHAR, DT_STR, "PID.3" },
  { 0x0010, 0x0010, "PatientNam", 64, SQL_C_CHAR, DT_STR, "PID.5" },
  { 0x0010, 0x0030, "PatientBir", 8, SQL_C_DATE, DT_DATE, "PID.7" },
  { 0x0010, 0x0040, "PatientSex", 16, SQL_C_CHAR, DT_STR, "PID.8" },
  { 0x0032, 0x1032, "ReqPhysici", 64, SQL_C_CHAR, DT_STR, "OBR.16" },
  { 0x0032, 0x1060, "ReqProcDes", 64, SQL_C_CHAR, DT_STR, "OBR.4.1" },
  { 0x0040, 0x1001, "ReqProcID", 16, SQL_C_CHAR, DT_STR, "OBR.19" },
  { 0x0020, 0x000d, "StudyInsta", 64, SQL_C_CHAR, DT_UI, "*UI" },
  { 0x0040, 0x0100, "---", 0, SQL_C_CHAR, DT_STARTSEQUENCE },
  { 0x0008, 0x0060, "Modality", 16, SQL_C_CHAR, DT_STR, "OBR.24" },
  { 0x0040, 0x0001, "StationAE", 16, SQL_C_CHAR, DT_STR },
  { 0x0040, 0x0002, "StartDate", 8, SQL_C_DATE, DT_DATE, "OBR.7.DATE" },
  { 0x0040, 0x0003, "StartTime", 16, SQL_C_CHAR, DT_TIME, "OBR.7.TIME" },
  { 0x0040, 0x0009, "SchedStep", 16, SQL_C_CHAR, DT_STR, "*AN" },
  { 0x0040, 0x0100, "---", 0, SQL_C_CHAR, DT_ENDSEQUENCE }
}
