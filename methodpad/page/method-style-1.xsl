<?xml version="1.0" encoding="UTF-8"?>
<!-- Method style sheet for instrument id 1: turns an instrument method into
     the HTML of the print preview. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:output method="html" encoding="UTF-8" indent="no"/>

  <xsl:template name="nbsp"><xsl:text>&#160;</xsl:text></xsl:template>
  <xsl:template name="degree"><xsl:text>&#176;</xsl:text></xsl:template>

  <xsl:template match="/">
    <div class="methodPrint">
      <style>
        .methodPrint p.section { font-family: Verdana, Arial; font-size: 9pt; font-weight: bold;
          text-decoration: underline; margin-left: 5px; }
        .methodPrint table.labels { font-family: Verdana, Arial; font-size: 7pt; margin-left: 10px; width: 500px; }
        .methodPrint table.labels td { width: 250px; }
        .methodPrint table.labels td.label { font-weight: bold; }
        .methodPrint table.events { font-family: Verdana, Arial; font-size: 7pt; margin-left: 10px;
          border: 1px solid black; border-collapse: collapse; }
        .methodPrint table.events td { border: 1px solid black; padding: 0; }
        .methodPrint table.events td.heading { font-weight: bold; vertical-align: top; }
      </style>
      <xsl:call-template name="options"/>
      <br/>
      <xsl:call-template name="perMethod"/>
      <xsl:if test="//FULL_SCANS/SINGLE_SCAN">
        <br/>
        <xsl:call-template name="fullScans"/>
      </xsl:if>
      <xsl:if test="//SIM_SCANS/*">
        <br/>
        <xsl:call-template name="simScans"/>
      </xsl:if>
    </div>
  </xsl:template>

  <xsl:template name="labelRow">
    <xsl:param name="label"/>
    <xsl:param name="value"/>
    <tr><td class="label"><xsl:value-of select="$label"/></td><td><xsl:value-of select="$value"/></td></tr>
  </xsl:template>

  <xsl:template name="range">
    <xsl:param name="low"/>
    <xsl:param name="high"/>
    <xsl:value-of select="$low"/> - <xsl:value-of select="$high"/>
  </xsl:template>

  <xsl:template name="options">
    <xsl:variable name="config" select="(//CONFIGURATION)[1]"/>
    <p class="section">Method Options</p>
    <table class="labels">
      <xsl:call-template name="labelRow">
        <xsl:with-param name="label">Raw Display File:</xsl:with-param>
        <xsl:with-param name="value">
          <xsl:choose>
            <xsl:when test="string($config/RAW_DISPLAY_FILE) = ''">None</xsl:when>
            <xsl:otherwise><xsl:value-of select="$config/RAW_DISPLAY_FILE"/></xsl:otherwise>
          </xsl:choose>
        </xsl:with-param>
      </xsl:call-template>
      <xsl:call-template name="labelRow">
        <xsl:with-param name="label">Tune File:</xsl:with-param>
        <xsl:with-param name="value">
          <xsl:choose>
            <xsl:when test="string($config/TUNE_FILE) = ''">Using current tune</xsl:when>
            <xsl:otherwise><xsl:value-of select="$config/TUNE_FILE"/></xsl:otherwise>
          </xsl:choose>
        </xsl:with-param>
      </xsl:call-template>
      <xsl:call-template name="labelRow">
        <xsl:with-param name="label">Stop after GC:</xsl:with-param>
        <xsl:with-param name="value" select="$config/STOP_AFTER_INSTR"/>
      </xsl:call-template>
    </table>
  </xsl:template>

  <xsl:template name="perMethod">
    <xsl:variable name="values" select="(//SYSTEM_VALUES)[1]"/>
    <p class="section">Per Method Parameters</p>
    <table class="labels">
      <xsl:call-template name="labelRow">
        <xsl:with-param name="label">Ionization Mode:</xsl:with-param>
        <xsl:with-param name="value" select="$values/GCSOURCEMODE"/>
      </xsl:call-template>
      <tr><td class="label">Source Temperature (<xsl:call-template name="degree"/>C):</td><td><xsl:value-of select="$values/GCSOURCETEMP"/></td></tr>
      <tr><td class="label">Interface Temperature (<xsl:call-template name="degree"/>C):</td><td><xsl:value-of select="$values/GCINTERFACETEMP"/></td></tr>
      <xsl:for-each select="//GCPROBETEMP">
        <tr><td class="label">Probe Temperature (<xsl:call-template name="degree"/>C):</td><td><xsl:value-of select="(//GCPROBETEMP)[1]"/></td></tr>
      </xsl:for-each>
      <xsl:for-each select="//GCPROBECURRENT">
        <tr><td class="label">Probe Current (V):</td><td><xsl:value-of select="(//GCPROBECURRENT)[1]"/></td></tr>
      </xsl:for-each>
    </table>
  </xsl:template>

  <xsl:template name="fullScans">
    <p class="section">Full Scan Events</p>
    <table class="events" cellpadding="0" cellspacing="0">
      <tr>
        <td class="heading" width="135">Name</td>
        <td class="heading" width="100">Mass Range<br/>(amu)</td>
        <td class="heading" width="100">Time Range<br/>(minutes)</td>
        <td class="heading" width="90">Peak Format</td>
        <td class="heading" width="90">Scan Time<br/>(seconds)</td>
        <td class="heading" width="90">Multiplier<br/>(volts)</td>
      </tr>
      <xsl:for-each select="//FULL_SCAN">
        <tr>
          <td><xsl:value-of select="NAME"/></td>
          <td><xsl:call-template name="range">
            <xsl:with-param name="low" select="MASS_RANGE/SE_LO_MASS"/>
            <xsl:with-param name="high" select="MASS_RANGE/SE_HI_MASS"/>
          </xsl:call-template></td>
          <td><xsl:call-template name="range">
            <xsl:with-param name="low" select="TIME_RANGE/SE_LO_TIME"/>
            <xsl:with-param name="high" select="TIME_RANGE/SE_HI_TIME"/>
          </xsl:call-template></td>
          <td><xsl:value-of select="PEAKFORMAT"/></td>
          <td><xsl:value-of select="SCANTIME"/></td>
    <td><xsl:value-of select="MULTIPLIER"/></td>
        </tr>
      </xsl:for-each>
    </table>
  </xsl:template>

  <!-- The cells of a SIM row after its name. -->
  <xsl:template name="simCells">
    <td><xsl:value-of select="DMCENTREMASS"/></td>
    <td><xsl:value-of select="DMCENTRESPAN"/></td>
    <td><xsl:call-template name="range">
      <xsl:with-param name="low" select="TIME_RANGE/SE_LO_TIME"/>
      <xsl:with-param name="high" select="TIME_RANGE/SE_HI_TIME"/>
    </xsl:call-template></td>
    <td><xsl:value-of select="SCANTIME"/></td>
    <td><xsl:value-of select="MULTIPLIER"/></td>
  </xsl:template>

  <xsl:template name="simScans">
    <p class="section">SIM Scan Events</p>
    <table class="events" cellpadding="0" cellspacing="0">
      <tr>
        <td class="heading" width="135">Name</td>
        <td class="heading" width="50">Mass<br/>(amu)</td>
        <td class="heading" width="50">Span<br/>(amu)</td>
        <td class="heading" width="100">Time Range<br/>(minutes)</td>
        <td class="heading" width="90">Dwell Time<br/>(seconds)</td>
        <td class="heading" width="90">Multiplier<br/>(volts)</td>
      </tr>
      <xsl:for-each select="//GROUP">
        <tr class="group">
          <td colspan="6">
            <xsl:choose>
              <xsl:when test="string(GROUP_NAME) = ''"><xsl:call-template name="nbsp"/></xsl:when>
              <xsl:otherwise><xsl:value-of select="GROUP_NAME"/></xsl:otherwise>
            </xsl:choose>
          </td>
        </tr>
        <xsl:for-each select="SIM_SCAN">
          <tr>
            <td><xsl:call-template name="nbsp"/><xsl:call-template name="nbsp"/><xsl:value-of select="NAME"/></td>
            <xsl:call-template name="simCells"/>
          </tr>
        </xsl:for-each>
      </xsl:for-each>
      <xsl:for-each select="//SIM_SCANS/SINGLE_SCAN">
        <xsl:if test="position() = 1">
          <tr class="ungrouped"><td colspan="6">Ungrouped</td></tr>
        </xsl:if>
        <xsl:for-each select="SIM_SCAN">
          <tr>
            <td><xsl:value-of select="NAME"/></td>
            <xsl:call-template name="simCells"/>
          </tr>
        </xsl:for-each>
      </xsl:for-each>
    </table>
  </xsl:template>
</xsl:stylesheet>
